// The runtime pieces the live dictation stands on: the cancel token's waker and joins with a
// time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/core/runtime.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

TEST(RealtimeRuntime, CancelRunsTheWakerOnceAndALateRegistrationAtOnce) {
  CancelToken token;
  int woken = 0;
  token.register_waker([&] { ++woken; });
  token.register_waker([&] { woken += 10; });  // replaces the first
  EXPECT_FALSE(token.cancelled());
  const CancelToken copy = token;
  copy.cancel();
  copy.cancel();
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(woken, 10);
  token.register_waker([&] { woken += 100; });  // already cancelled: at once
  EXPECT_EQ(woken, 110);
}

// The status and value of a join of `task` within `limit`, seen from another task.
template <class T>
std::pair<JoinStatus, std::optional<typename JoinHandle<T>::Value>> join_within(
    Runtime& rt, JoinHandle<T> handle, std::chrono::milliseconds limit) {
  using Out = std::pair<JoinStatus, std::optional<typename JoinHandle<T>::Value>>;
  std::promise<Out> out;
  rt.spawn(
      [](JoinHandle<T> h, std::chrono::milliseconds limit, std::promise<Out>& out) -> Task<void> {
        auto joining = h.join(limit);
        const JoinStatus status = co_await std::move(joining);
        out.set_value({status, h.take()});
      }(handle, limit, out));
  return out.get_future().get();
}

TEST(RealtimeRuntime, JoinGivesTheValueTimesOutOrSeesAnAbort) {
  Runtime rt(2, 2);
  auto quick = spawn_joinable(rt, []() -> Task<int> { co_return 7; }());
  auto [status, value] = join_within(rt, quick, 2s);
  EXPECT_EQ(status, JoinStatus::Finished);
  EXPECT_EQ(value, 7);

  auto slow = spawn_joinable(rt, []() -> Task<int> {
    co_await sleep_for(30s);
    co_return 1;
  }());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(join_within(rt, slow, 50ms).first, JoinStatus::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(slow.task.finished());  // a time-out leaves the task running
  slow.task.abort();
  EXPECT_EQ(join_within(rt, slow, 2s).first, JoinStatus::Failed);

  auto nothing = spawn_joinable(rt, []() -> Task<void> { co_return; }());
  EXPECT_EQ(join_within(rt, nothing, 2s).first, JoinStatus::Finished);
}

}  // namespace
}  // namespace qel::app
