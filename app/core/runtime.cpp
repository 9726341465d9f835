/*
 * Runs coroutines as tasks, each on a strand over one io_context shared by the worker threads, and
 * plain functions either there or on a separate blocking pool. A task and its handles share one
 * State: the completion handler marks it finished, and an abort is posted to the same strand, so
 * the two never overlap. The time limit and the race start two operations in a parallel group,
 * then judge the result from the completion order and the errors.
 */
#include "app/core/runtime.hpp"

#include <boost/system/system_error.hpp>

namespace qel::app {

struct TaskHandle::State {
  explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> finished{false};
};

void TaskHandle::abort() const {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] {
    if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !state_ || state_->finished.load(); }

namespace {

// An exception_ptr can't be inspected directly, so it is rethrown here to reach the error code.
bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_pool_(blocking_threads) {
  // With zero workers no thread would run io_, and posted work would wait forever.
  if (worker_threads == 0) worker_threads = 1;
  workers_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        // Handlers of plain posts are guarded themselves; this keeps a stray exception from a
        // completion handler from ending the worker.
        try {
          // The work guard keeps run() from returning while idle, so a return means shutdown.
          // After an exception the loop can call run() again without a restart.
          io_.run();
          return;
        } catch (...) {
          report_fault(std::current_exception(), "runtime worker");
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // Only the first call goes on, so the destructor does nothing after an explicit shutdown. A
  // worker must not call this, since it would join itself.
  if (stopped_.exchange(true)) return;
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_pool_.stop();
  blocking_pool_.join();
}

TaskHandle Runtime::spawn(Task<void> task, std::string name) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>(asio::make_strand(io_));
  auto state = handle.state_;
  // The handler's copy of `state` keeps the signal alive while its slot is in use, even when every
  // handle has been dropped.
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     state->signal.slot(), [state, name = std::move(name)](std::exception_ptr e) {
                       state->finished = true;
                       if (e && !is_abort(e)) report_fault(e, name);
                     }));
  return handle;
}

void Runtime::post(std::function<void()> fn, std::string name) {
  asio::post(io_, [fn = std::move(fn), name = std::move(name)] { guarded(name, fn); });
}

void Runtime::post_blocking(std::function<void()> fn, std::string name) {
  asio::post(blocking_pool_, [fn = std::move(fn), name = std::move(name)] { guarded(name, fn); });
}

Runtime& runtime() {
  // Never destroyed: detached work may still run while the process ends.
  static Runtime* instance = new Runtime(4, 8);
  return *instance;
}

Task<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> with_time_limit(Task<void> task, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, task_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(task), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  // Tested before the order: a task that succeeds just as the timer fires still counts as done,
  // even with order[0] == 1.
  if (!task_error) co_return true;
  if (order[0] == 1 && !timer_error) co_return false;
  std::rethrow_exception(task_error);
}

Task<bool> first_of(Task<void> task, Task<void> other) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, task_error, other_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(task), asio::deferred),
          asio::co_spawn(ex, std::move(other), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  // Here the order alone decides: if `other` ends first, the result is false even when the task
  // also succeeded.
  const bool task_first = order[0] == 0;
  if (const auto& error = task_first ? task_error : other_error) std::rethrow_exception(error);
  co_return task_first;
}

}  // namespace qel::app
