// The asynchronous runtime: a few worker threads running tasks (C++20 coroutines on Boost.Asio),
// timers, unbounded channels, task abort and time limits, and a separate pool for blocking work
// (capture, encoding, OCR, clipboard, input, files, credential store).
//
// A task that faults (an exception escaping it) writes the "panic" diagnostics line and ends
// alone; the runtime and the other tasks go on.
//
// Coroutine lambdas must take what they use as parameters, not captures: the lambda object is
// gone once it has returned its awaitable.
//
// g++ 12 destroys a temporary of class type twice when it is an argument of the call inside a
// co_await expression (co_await rt.blocking([ptr] {...}) frees `ptr` twice). Name such an
// argument first: auto job = [ptr] {...}; co_await rt.blocking(std::move(job));
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/core/fatal.hpp"

namespace qel::app {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

// Aborts a running task: its current wait (timer, channel, blocking job) ends with
// operation_aborted and the task unwinds. Copies share the task; dropping handles does not abort.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  // True once the task has ended (normally, by abort or by a fault).
  bool finished() const;

 private:
  friend class Runtime;
  struct State;
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  Runtime(unsigned worker_threads, unsigned blocking_threads);
  ~Runtime();  // stops the workers and joins them; unfinished tasks are dropped
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts `task` on a strand of its own; `name` names it in the "panic" line of a fault.
  TaskHandle spawn(Task<void> task, std::string name = "task");

  // Runs a plain function as a task on a worker thread. Faults are reported like task faults.
  void post(std::function<void()> fn, std::string name = "task");

  // Runs a plain function on the blocking pool. Faults are reported like task faults.
  void post_blocking(std::function<void()> fn, std::string name = "blocking job");

  // Runs `fn` on the blocking pool and resumes the awaiting task with its result (or rethrows
  // its exception). An abort of the task resumes it at once with operation_aborted; the job
  // itself runs to its end and its result is dropped. The result type must be default
  // constructible.
  template <class F>
  auto blocking(F fn) -> Task<std::invoke_result_t<F>>;

  // Stops accepting work, ends the workers (tests; the program never stops its runtime).
  void shutdown();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_pool_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopped_{false};
};

// The process-wide runtime, created on first use (4 workers, 8 blocking threads).
Runtime& runtime();

// Sleeps inside a task; an abort ends the sleep with operation_aborted.
Task<void> sleep_for(std::chrono::milliseconds duration);

// Runs `task` within `limit`: its value, or nothing when the limit ran out first (the task is
// then aborted).
template <class T>
Task<std::optional<T>> with_time_limit(Task<T> task, std::chrono::milliseconds limit);
Task<bool> with_time_limit(Task<void> task, std::chrono::milliseconds limit);

// Runs `task` and `other` side by side until one of them ends; the other is then aborted. Gives
// the task's value when it ended first, nothing when `other` did; the failure of the side that
// ended first (an abort of the caller among them) passes on.
template <class T>
Task<std::optional<T>> first_of(Task<T> task, Task<void> other);
Task<bool> first_of(Task<void> task, Task<void> other);

// A cooperative cancel flag shared between a session and its workers (copies share it). One
// waiting task may register a waker: cancel() runs it once, and a registration on a token that
// is already cancelled runs it at once, so no cancel is lost between a test and a wait.
class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<State>()) {}
  void cancel() const {
    state_->cancelled.store(true);
    std::function<void()> waker;
    {
      std::lock_guard lock(state_->mutex);
      waker.swap(state_->waker);
    }
    if (waker) waker();
  }
  bool cancelled() const { return state_->cancelled.load(); }
  // Replaces an earlier waker.
  void register_waker(std::function<void()> waker) const {
    {
      std::lock_guard lock(state_->mutex);
      state_->waker = std::move(waker);
    }
    if (cancelled()) cancel();
  }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::function<void()> waker;
  };
  std::shared_ptr<State> state_;
};

// A multi-producer, single-consumer channel without a bound: send never waits. receive() gives
// nothing once the channel is closed and drained. Shared by copies.
template <class T>
class Channel {
 public:
  explicit Channel(asio::any_io_executor ex) : state_(std::make_shared<State>(ex)) {}

  // False when the channel is closed.
  bool send(T value) const {
    std::shared_ptr<Wakeup> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
      state_->queue.push_back(std::move(value));
      waiter = std::move(state_->waiter);
    }
    if (waiter) waiter->try_send(boost::system::error_code{});
    return true;
  }

  void close() const {
    std::shared_ptr<Wakeup> waiter;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      waiter = std::move(state_->waiter);
    }
    if (waiter) waiter->try_send(boost::system::error_code{});
  }

  Task<std::optional<T>> receive() const {
    for (;;) {
      // Each wait has a wakeup of its own: with one shared by every wait, a wait that was
      // aborted (a join that ran into its time limit) could swallow the wakeup of the next one.
      std::shared_ptr<Wakeup> wakeup;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
          std::optional<T> out(std::move(state_->queue.front()));
          state_->queue.pop_front();
          co_return out;
        }
        if (state_->closed) co_return std::nullopt;
        wakeup = std::make_shared<Wakeup>(state_->executor, 1);
        state_->waiter = wakeup;
      }
      // An abort ends the wait with the channel's own code: the task sees operation_aborted,
      // as at every other wait (the runtime reports anything else as a fault).
      boost::system::error_code ec;
      co_await wakeup->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

  std::optional<T> try_receive() const {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return out;
  }

 private:
  using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct State {
    explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}
    asio::any_io_executor executor;
    std::mutex mutex;
    std::deque<T> queue;
    bool closed = false;
    std::shared_ptr<Wakeup> waiter;  // the one receiver's current wait, if it waits
  };
  std::shared_ptr<State> state_;
};

// How a join with a time limit ended. Failed: the task ended without a value (abort, fault).
enum class JoinStatus { Finished, Failed, TimedOut };

// A task whose value one waiter awaits with a time limit. When the limit passes the task runs
// on; the caller decides whether to abort it through `task`.
template <class T>
class JoinHandle {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  struct State {
    explicit State(asio::any_io_executor ex) : ended(ex) {}
    std::mutex mutex;
    std::optional<Value> value;
    Channel<bool> ended;  // closed when the task has ended, value or not
  };

  TaskHandle task;
  std::shared_ptr<State> state;

  Task<JoinStatus> join(std::chrono::milliseconds limit) const {
    auto s = state;
    auto wait = [](std::shared_ptr<State> st) -> Task<void> {
      while (co_await st->ended.receive()) {
      }
    };
    auto waiting = wait(s);  // named: see the g++ 12 note at the top
    if (!co_await with_time_limit(std::move(waiting), limit)) co_return JoinStatus::TimedOut;
    std::lock_guard lock(s->mutex);
    co_return s->value ? JoinStatus::Finished : JoinStatus::Failed;
  }
  // The value after join() answered Finished (taken once).
  std::optional<Value> take() const {
    std::lock_guard lock(state->mutex);
    return std::exchange(state->value, std::nullopt);
  }
};

namespace detail {
template <class T>
Task<void> run_joinable(Task<T> task, std::shared_ptr<typename JoinHandle<T>::State> state) {
  struct Ended {
    std::shared_ptr<typename JoinHandle<T>::State> s;
    ~Ended() { s->ended.close(); }
  } ended{state};
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    std::lock_guard lock(state->mutex);
    state->value.emplace();
  } else {
    auto value = co_await std::move(task);
    std::lock_guard lock(state->mutex);
    state->value.emplace(std::move(value));
  }
}
}  // namespace detail

// Spawns `task` like Runtime::spawn and keeps its value for a join.
template <class T>
JoinHandle<T> spawn_joinable(Runtime& rt, Task<T> task, std::string name = "task") {
  JoinHandle<T> handle;
  handle.state = std::make_shared<typename JoinHandle<T>::State>(rt.executor());
  handle.task = rt.spawn(detail::run_joinable<T>(std::move(task), handle.state), std::move(name));
  return handle;
}

// ---- implementation of the templates ---------------------------------------------------------

namespace detail {

// Completion signature of a blocking job: the exception it threw, and its value.
template <class R>
struct BlockingSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};

// Completed once, on the handler's executor: by the job or by an abort, whichever is first.
template <class Handler>
struct BlockingOp {
  explicit BlockingOp(Handler h) : handler(std::move(h)) {}
  Handler handler;
  bool done = false;

  template <class... Args>
  void finish(Args&&... args) {
    if (done) return;
    done = true;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(std::forward<Args>(args)...);
  }
};

}  // namespace detail

// Not a coroutine itself: the awaitable comes straight from async_initiate, with `fn` moved
// into the job.
template <class F>
auto Runtime::blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Signature = typename detail::BlockingSignature<R>::type;
  auto& pool = blocking_pool_;
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      [&pool](auto handler, F job) {
        using Op = detail::BlockingOp<decltype(handler)>;
        auto op = std::make_shared<Op>(std::move(handler));
        auto ex = asio::get_associated_executor(op->handler);
        auto slot = asio::get_associated_cancellation_slot(op->handler);
        if (slot.is_connected()) {
          slot.assign([ex, op](asio::cancellation_type) {
            asio::post(ex, [op] {
              auto aborted = std::make_exception_ptr(
                  boost::system::system_error(asio::error::operation_aborted));
              if constexpr (std::is_void_v<R>) {
                op->finish(aborted);
              } else {
                op->finish(aborted, R{});
              }
            });
          });
        }
        asio::post(pool, [ex, op, job = std::move(job)]() mutable {
          std::exception_ptr error;
          if constexpr (std::is_void_v<R>) {
            try {
              job();
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(ex, [op, error] { op->finish(error); });
          } else {
            std::optional<R> value;
            try {
              value.emplace(job());
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(ex, [op, error, value = std::move(value)]() mutable {
              op->finish(error, value ? std::move(*value) : R{});
            });
          }
        });
      },
      asio::use_awaitable, std::move(fn));
}

namespace detail {
template <class T>
Task<std::optional<T>> optional_of(Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}
}  // namespace detail

// Not the awaitable operators: their `||` waits for the first success, so a task that failed
// waited out the limit and read as a time-out, and an abort of both sides ended as a fault.
template <class T>
Task<std::optional<T>> with_time_limit(Task<T> task, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto wrapped = detail::optional_of(std::move(task));  // named: see the g++ 12 note at the top
  auto [order, task_error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(wrapped), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  // A value the task got as the limit ran out is kept: what it took in is never lost.
  if (!task_error) co_return std::move(value);
  if (order[0] == 1 && !timer_error) co_return std::nullopt;  // the limit ran out first
  std::rethrow_exception(task_error);  // the task's own failure, or an abort of the caller
}

// Not `||` either: a task that failed would wait for the other side forever.
template <class T>
Task<std::optional<T>> first_of(Task<T> task, Task<void> other) {
  auto ex = co_await asio::this_coro::executor;
  auto wrapped = detail::optional_of(std::move(task));  // named: see the g++ 12 note at the top
  auto [order, task_error, value, other_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(wrapped), asio::deferred),
          asio::co_spawn(ex, std::move(other), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (task_error) std::rethrow_exception(task_error);
    co_return std::move(value);
  }
  if (other_error) std::rethrow_exception(other_error);
  co_return std::nullopt;
}

}  // namespace qel::app
