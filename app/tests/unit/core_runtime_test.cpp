#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "app/core/runtime.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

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
    co_await rt.blocking([] {});
    done.set_value({v, caught});
  }(rt, done));
  auto got = done.get_future().get();
  EXPECT_EQ(got.first, 42);
  EXPECT_EQ(got.second, "disk full");
}

TEST(Runtime, AbortEndsASleepingTaskAndABlockingWait) {
  Runtime rt(2, 2);
  std::promise<void> release_job;
  auto job_released = release_job.get_future().share();
  std::promise<std::string> sleeping, waiting;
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
  EXPECT_EQ(sleeping.get_future().get(), "aborted");
  EXPECT_EQ(waiting.get_future().get(), "aborted");
  release_job.set_value();
  while (!a.finished() || !b.finished()) std::this_thread::sleep_for(1ms);
}

TEST(Runtime, TimeLimitGivesNothingWhenItRunsOut) {
  Runtime rt(2, 1);
  std::promise<std::pair<std::optional<int>, std::optional<int>>> done;
  rt.spawn([](std::promise<std::pair<std::optional<int>, std::optional<int>>>& done) -> Task<void> {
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

TEST(Channel, DeliversInOrderAndEndsWhenClosedAndDrained) {
  Runtime rt(2, 1);
  Channel<int> ch(rt.executor());
  std::promise<std::vector<int>> got;
  rt.spawn([](Channel<int> ch, std::promise<std::vector<int>>& got) -> Task<void> {
    std::vector<int> seen;
    while (auto v = co_await ch.receive()) seen.push_back(*v);
    got.set_value(seen);
  }(ch, got));
  std::thread producer([ch] {
    for (int i = 0; i < 100; ++i) ch.send(i);
    ch.close();
  });
  producer.join();
  EXPECT_FALSE(ch.send(100));
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(got.get_future().get(), expected);
}

}  // namespace
}  // namespace qel::app
