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
  // Limits that are not under test are far beyond what the joins need: a join ends as soon as
  // its task does.
  constexpr auto kAmple = 60s;
  Runtime rt(2, 2);
  auto quick = spawn_joinable(rt, []() -> Task<int> { co_return 7; }());
  auto [status, value] = join_within(rt, quick, kAmple);
  EXPECT_EQ(status, JoinStatus::Finished);
  EXPECT_EQ(value, 7);

  // Waits on a channel nothing sends to: only the abort ends it, however slow the machine.
  Channel<int> never(rt.executor());
  auto slow = spawn_joinable(rt, [](Channel<int> never) -> Task<int> {
    (void)co_await never.receive();
    co_return 1;
  }(never));
  EXPECT_EQ(join_within(rt, slow, 50ms).first, JoinStatus::TimedOut);
  EXPECT_FALSE(slow.task.finished());  // a time-out leaves the task running
  slow.task.abort();
  EXPECT_EQ(join_within(rt, slow, kAmple).first, JoinStatus::Failed);

  auto nothing = spawn_joinable(rt, []() -> Task<void> { co_return; }());
  EXPECT_EQ(join_within(rt, nothing, kAmple).first, JoinStatus::Finished);
}

}  // namespace
}  // namespace qel::app
