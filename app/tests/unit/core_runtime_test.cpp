/*
 * Drives the runtime with real coroutine tasks and checks what each one sees: values and
 * exceptions from blocking jobs, aborts, time limits, races and channel messages. A test starts
 * tasks with spawn, gives them promises by reference and blocks on the matching futures until the
 * tasks have answered. The promises live on the test's stack, so a test has to read each answer
 * before it returns. Where an error is the expected outcome, the task catches it and reports it as
 * a string.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "app/core/runtime.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

// The future is read without a time limit, so a wait that never resumed would hang this test
// instead of failing it.
TEST(Runtime, BlockingJobsResumeTheTaskWithTheirValueOrException) {
  Runtime rt(2, 2);
  std::promise<std::pair<int, std::string>> done;
  // Coroutine lambdas take what they use as parameters: captures would dangle once the
  // lambda object is gone.
  rt.spawn([](Runtime& rt, std::promise<std::pair<int, std::string>>& done) -> Task<void> {
    int v = co_await rt.blocking([] { return 41 + 1; });
    std::string caught;
    try {
      co_await rt.blocking([]() -> int { throw std::runtime_error("disk full"); });  // no captures
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    // A job without a result, awaited after one that threw: a caught exception must leave the task
    // able to wait again.
    co_await rt.blocking([] {});
    done.set_value({v, caught});
  }(rt, done));
  auto got = done.get_future().get();
  EXPECT_EQ(got.first, 42);
  EXPECT_EQ(got.second, "disk full");
}

// Each task sits in a different kind of wait and reports how that wait ended; the 20 ms pause
// gives all three time to get there before the aborts.
TEST(Runtime, AbortEndsASleepingTaskABlockingWaitAndAChannelWait) {
  Runtime rt(2, 2);
  // Keeps the blocking job busy until the test sets it. The job holds its own copy of the shared
  // future, so it does not depend on the task's frame.
  std::promise<void> release_job;
  auto job_released = release_job.get_future().share();
  std::promise<std::string> sleeping, waiting, receiving;
  Channel<int> silent(rt.executor());
  auto c = rt.spawn([](Channel<int> silent, std::promise<std::string>& receiving) -> Task<void> {
    try {
      (void)co_await silent.receive();
      receiving.set_value("received");
    } catch (const boost::system::system_error& e) {
      receiving.set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
      // Rethrown after the report, so this task ends through the abort, while the blocking one
      // swallows it and ends normally. finished() must become true either way.
      throw;
    }
  }(silent, receiving));
  auto a = rt.spawn([](std::promise<std::string>& sleeping) -> Task<void> {
    try {
      co_await sleep_for(60s);
      sleeping.set_value("slept");
    } catch (const boost::system::system_error& e) {
      sleeping.set_value(e.code() == asio::error::operation_aborted ? "aborted" : "other");
      throw;
    }
  }(sleeping));
  auto b = rt.spawn([](Runtime& rt, std::shared_future<void> job_released,
                       std::promise<std::string>& waiting) -> Task<void> {
    try {
      auto job = [job_released] { job_released.wait(); };  // named: see runtime.hpp
      co_await rt.blocking(std::move(job));
      waiting.set_value("finished");
    } catch (const boost::system::system_error&) {
      waiting.set_value("aborted");
    }
  }(rt, job_released, waiting));
  std::this_thread::sleep_for(20ms);
  a.abort();
  b.abort();
  c.abort();
  EXPECT_EQ(sleeping.get_future().get(), "aborted");
  EXPECT_EQ(waiting.get_future().get(), "aborted");
  EXPECT_EQ(receiving.get_future().get(), "aborted");
  // Released only after the blocked task has reported its abort. If the abort had to wait for the
  // job to return, the reads above would never come back.
  release_job.set_value();
  while (!a.finished() || !b.finished() || !c.finished()) std::this_thread::sleep_for(1ms);
}

// An abort recorded before the task's first wait, or while a finished wait resumes it, ends the
// task at its next wait: each kind of task, aborted at once or a moment after its start.
TEST(Runtime, NoAbortIsLostBeforeTheFirstWaitOrWhileTheTaskResumes) {
  Runtime rt(4, 2);
  using Make = TaskHandle (*)(Runtime&);
  // Captureless lambdas convert to plain function pointers, so every round can make a fresh task
  // of each kind.
  const Make kinds[] = {
      [](Runtime& rt) { return rt.spawn([]() -> Task<void> { co_await sleep_for(1h); }()); },
      [](Runtime& rt) {
        return rt.spawn([](Runtime& rt) -> Task<void> {
          co_await rt.blocking([] { return 1; });
          co_await sleep_for(1h);
        }(rt));
      },
      [](Runtime& rt) {
        return rt.spawn([](Runtime& rt) -> Task<void> {
          // Has no end of its own: only an abort that lands between two short waits, or in one,
          // can finish it.
          for (;;) co_await rt.blocking([] {});  // resumes again and again
        }(rt));
      },
      [](Runtime& rt) {
        return rt.spawn([]() -> Task<void> {
          auto limited = with_time_limit(sleep_for(1h), 1h);  // named: see runtime.hpp
          (void)co_await std::move(limited);
          co_await sleep_for(1h);
        }());
      },
  };
  for (int round = 0; round < 200; ++round) {
    for (Make make : kinds) {
      TaskHandle task = make(rt);
      // Even rounds abort right after spawn, often before the first wait. Odd rounds first sleep
      // at least `round` microseconds, 1 to 199, which moves the abort across the start, the wait
      // and the resumption.
      if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(round));
      task.abort();
      // Far shorter than the one-hour sleeps, so a lost abort shows up as an unfinished task and
      // not as a sleep that ran out.
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (!task.finished() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100us);
      }
      ASSERT_TRUE(task.finished()) << "round " << round;
    }
  }
}

TEST(Runtime, TimeLimitGivesNothingWhenItRunsOut) {
  Runtime rt(2, 1);
  std::promise<std::pair<std::optional<int>, std::optional<int>>> done;
  rt.spawn([](std::promise<std::pair<std::optional<int>, std::optional<int>>>& done) -> Task<void> {
    // The task ends long before its 10 s, so the optional holds its 7; the next one needs 60 s but
    // gets 20 ms, so its optional stays empty.
    auto fast = co_await with_time_limit([]() -> Task<int> { co_return 7; }(), 10s);
    auto slow = co_await with_time_limit(
        []() -> Task<int> {
          co_await sleep_for(60s);
          co_return 8;
        }(),
        20ms);
    done.set_value({fast, slow});
  }(done));
  auto [fast, slow] = done.get_future().get();
  EXPECT_EQ(fast, 7);
  EXPECT_EQ(slow, std::nullopt);
}

// Within a time limit a task's own failure comes out as it happens, and an abort as an abort.
TEST(Runtime, TimeLimitPassesOnTheTasksFailureAndAnAbort) {
  Runtime rt(2, 1);
  std::promise<std::string> failed, aborted;
  rt.spawn([](std::promise<std::string>& failed) -> Task<void> {
    try {
      auto failing = with_time_limit(
          []() -> Task<int> {
            throw std::runtime_error("disk full");
            // Not reached, but co_return is what makes the lambda a coroutine: the exception is
            // kept in the task and comes out where it is awaited, not where the lambda is called.
            co_return 1;
          }(),
          1h);
      (void)co_await std::move(failing);
      failed.set_value("no failure");
    } catch (const std::runtime_error& e) {
      failed.set_value(e.what());
    }
  }(failed));
  auto waiting = rt.spawn([](std::promise<std::string>& aborted) -> Task<void> {
    try {
      // Sleep and limit are both an hour, so within the test only the abort can end this wait.
      auto limited = with_time_limit(sleep_for(1h), 1h);
      (void)co_await std::move(limited);
      aborted.set_value("slept");
    } catch (const boost::system::system_error& e) {
      // system_error has to be caught before std::exception, its base, or the error code could not
      // be checked. An abort reported as a time-out would give "slept" instead.
      aborted.set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
    } catch (const std::exception& e) {
      aborted.set_value(e.what());
    }
  }(aborted));
  auto failure = failed.get_future();
  // The old `||` waited out the hour; a minute is ample for a task that throws at once.
  ASSERT_EQ(failure.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(failure.get(), "disk full");
  waiting.abort();
  EXPECT_EQ(aborted.get_future().get(), "aborted");
}

// The race of a task against a cancel watcher: whichever ends first decides, a failure included.
TEST(Runtime, FirstOfGivesTheFirstToEndAndPassesOnItsFailureOrAnAbort) {
  Runtime rt(2, 1);
  std::promise<std::string> outcomes, aborted;
  rt.spawn([](std::promise<std::string>& outcomes) -> Task<void> {
    std::string seen;
    // The value side ends at once, so the optional holds 7; -1 would show that the sleep had won.
    auto won = first_of([]() -> Task<int> { co_return 7; }(), sleep_for(1h));
    seen += std::to_string((co_await std::move(won)).value_or(-1)) + " ";
    // Here the sleep of 0 ms ends first, so the result is empty and "none " is added.
    auto lost = first_of(
        []() -> Task<int> {
          co_await sleep_for(1h);
          co_return 7;
        }(),
        sleep_for(0ms));
    seen += (co_await std::move(lost)).has_value() ? "value " : "none ";
    // With a first task that returns nothing, the result only tells whether that task won.
    auto ended = first_of(sleep_for(0ms), sleep_for(1h));
    seen += (co_await std::move(ended)) ? "task " : "other ";
    try {
      // The old `||` waited for a success: the failing side waited out the hour.
      auto failing = first_of(
          []() -> Task<int> {
            throw std::runtime_error("disk full");
            co_return 1;
          }(),
          sleep_for(1h));
      (void)co_await std::move(failing);
      seen += "no failure";
    } catch (const std::runtime_error& e) {
      seen += e.what();
    }
    outcomes.set_value(seen);
  }(outcomes));
  auto waiting = rt.spawn([](std::promise<std::string>& aborted) -> Task<void> {
    try {
      // The abort reaches a race in which both sides are still waiting; the task must see one
      // operation_aborted, not a combined error.
      auto race = first_of(sleep_for(1h), sleep_for(1h));
      (void)co_await std::move(race);
      aborted.set_value("slept");
    } catch (const boost::system::system_error& e) {
      aborted.set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
    } catch (const std::exception& e) {
      aborted.set_value(e.what());  // multiple_exceptions under the old `||`
    }
  }(aborted));
  auto outcome = outcomes.get_future();
  ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "7 none task disk full");
  waiting.abort();
  EXPECT_EQ(aborted.get_future().get(), "aborted");
}

// A wait that its time limit cut short must not take the wakeup of the wait after it (a join
// that timed out once then never saw its task end). Rare per round: many rounds.
TEST(Runtime, AWaitCutShortByItsLimitLeavesTheNextWaitItsWakeup) {
  Runtime rt(2, 1);
  int lost = 0;
  // Stops at the first lost wakeup, because such a round uses up the full 60 s of the second wait.
  for (int round = 0; round < 2000 && lost == 0; ++round) {
    Channel<int> channel(rt.executor());
    std::promise<void> first_timed_out;
    std::promise<std::optional<int>> second;
    rt.spawn([](Channel<int> channel, std::promise<void>& first_timed_out,
                std::promise<std::optional<int>>& second) -> Task<void> {
      // Nothing has been sent yet, so this receive runs into its 1 ms limit.
      auto first = with_time_limit(channel.receive(), 1ms);
      (void)co_await std::move(first);
      first_timed_out.set_value();
      auto next = with_time_limit(channel.receive(), 60s);
      auto got = co_await std::move(next);
      // Two optionals are nested: the outer one is empty when the limit ran out, the inner one
      // when the channel gave no value. Both are reported as nullopt, which cannot equal the
      // expected 5.
      second.set_value(got ? *got : std::nullopt);
    }(channel, first_timed_out, second));
    // The value is sent only once the first wait is known to be over. The send then races with the
    // start of the second receive, and 5 must arrive whichever comes first.
    first_timed_out.get_future().get();
    (void)channel.send(5);
    if (second.get_future().get() != std::optional<int>(5)) ++lost;
  }
  EXPECT_EQ(lost, 0);
}

// One task ends in fatal() and one posted function throws. The task after them still has to run
// and get its job's result, which shows that neither fault took the runtime down.
TEST(Runtime, AFaultEndsOnlyItsTask) {
  Runtime rt(1, 1);
  rt.spawn(
      []() -> Task<void> {
        fatal("broken invariant");
        co_return;
      }(),
      "faulty task");
  rt.post([] { throw std::logic_error("plain fault"); });
  std::promise<int> later;
  rt.spawn([](Runtime& rt, std::promise<int>& later) -> Task<void> {
    later.set_value(co_await rt.blocking([] { return 1; }));
  }(rt, later));
  EXPECT_EQ(later.get_future().get(), 1);
}

// The loop in the task ends when receive gives an empty optional. That must come after the 100
// values and not as soon as close() is called, or the tail of the sequence would be missing.
TEST(Channel, DeliversInOrderAndEndsWhenClosedAndDrained) {
  Runtime rt(2, 1);
  Channel<int> ch(rt.executor());
  std::promise<std::vector<int>> got;
  rt.spawn([](Channel<int> ch, std::promise<std::vector<int>>& got) -> Task<void> {
    std::vector<int> seen;
    while (auto v = co_await ch.receive()) seen.push_back(*v);
    got.set_value(seen);
  }(ch, got));
  // The thread captures a copy of the channel; copies refer to the same queue, as the receiver's
  // copy gets what this one sends.
  std::thread producer([ch] {
    for (int i = 0; i < 100; ++i) ch.send(i);
    ch.close();
  });
  producer.join();
  // A closed channel refuses the value and says so through the return value.
  EXPECT_FALSE(ch.send(100));
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(got.get_future().get(), expected);
}

}  // namespace
}  // namespace qel::app
