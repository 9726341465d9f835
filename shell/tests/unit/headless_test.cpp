/*
 * Drives a shell without a display through the calls a program would make: pages invoking
 * commands, windows closing, the loop ending, timers firing and shortcuts being pressed. Each test
 * builds its own shell, sets handlers before `start` or `run`, and then looks at the shell's
 * recorded state. Work that is queued takes effect in `pump`, `pump_until` or `run`, so the order
 * of these calls matters. Some tests use other threads to show which calls are bound to the main
 * thread.
 */
#include "qel/shell/headless.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qel::shell {
namespace {

// Only `main` exists at start. The access entry also covers `overlay-*` but leaves out `toast`, so
// a `toast` caller is refused the plugin commands while still reaching the application's own.
ShellConfig config_with_main() {
  ShellConfig config;
  WindowOptions main;
  main.label = "main";
  main.page = "index.html";
  config.windows.push_back(main);
  AccessEntry entry{ExecutionContext::Local, {"main", "overlay-*"}, {}};
  config.access.allowed["plugin:window|hide"].push_back(entry);
  config.access.allowed["plugin:event|listen"].push_back(entry);
  return config;
}

TEST(HeadlessShell, RoutesPageCallsThroughAccessRulesAndTheHandler) {
  auto shell = HeadlessShell::create(config_with_main());
  // The reply is moved into the thread because the answer may come after the handler has returned.
  // Returning true claims the command; returning false makes the shell answer that it was not
  // found.
  shell->set_command_handler([](Invoke& r) {
    if (r.command != "settings_get") return false;
    // Answer from another thread, as a task does.
    std::thread([reply = std::move(r.reply)]() mutable {
      reply.ok({{"ui_language", "zh-CN"}});
    }).detach();
    return true;
  });
  ASSERT_TRUE(shell->start());
  struct Case {
    const char* label;
    const char* command;
    bool ok;
    std::string json;
  };
  // The second row passes the access rules but differs in case from the name the handler knows.
  // The third and fourth stop at the rules, one for want of an entry and one because of the label.
  // The granted call has no result and answers `null`.
  const Case cases[] = {
      {"toast", "settings_get", true, R"({"ui_language":"zh-CN"})"},
      {"main", "Settings_get", false, R"("Command Settings_get not found")"},
      {"main", "plugin:window|show", false, R"("Command plugin:window|show not allowed by ACL")"},
      {"toast", "plugin:window|hide", false, R"("Command plugin:window|hide not allowed by ACL")"},
      {"main", "plugin:window|hide", true, "null"},
  };
  for (const auto& c : cases) {
    auto reply = shell->invoke(c.label, c.command);
    // This checks that an answer came at all; whether the command succeeded is in the `ok` field
    // of that answer.
    ASSERT_TRUE(reply.has_value()) << c.command;
    EXPECT_EQ(reply->ok, c.ok) << c.command;
    EXPECT_EQ(reply->json, c.json) << c.command;
  }
  EXPECT_FALSE(shell->window("main")->visible);
}

TEST(HeadlessShell, CloseRequestsCanBePreventedDestroyRaisesNone) {
  auto shell = HeadlessShell::create(config_with_main());
  std::vector<std::string> seen;
  shell->set_window_event_handler([&](Shell& app, const WindowEvent& e) {
    seen.push_back((e.kind == WindowEventKind::CloseRequested ? "close " : "destroyed ") + e.label);
    if (e.kind == WindowEventKind::CloseRequested && e.label == "main") {
      // Preventing the close keeps the window alive, and hiding it is a separate step, so `main`
      // ends up present but not visible.
      e.close->prevent();
      (void)app.hide_window("main");
    }
  });
  ASSERT_TRUE(shell->start());
  WindowOptions result;
  result.label = "result";
  ASSERT_TRUE(shell->create_window(result));
  EXPECT_FALSE(shell->create_window(result));  // labels are unique

  ASSERT_TRUE(shell->close_window("main"));
  EXPECT_TRUE(shell->has_window("main"));  // the close completes on a later turn
  // The queued close request reaches the handler in this turn, so the effects of `prevent` can be
  // checked only after it.
  shell->pump();
  EXPECT_TRUE(shell->has_window("main"));
  EXPECT_FALSE(shell->window("main")->visible);

  // Destroying needs no pump: the window is gone when the call returns, and the handler hears only
  // that it was destroyed.
  ASSERT_TRUE(shell->destroy_window("result"));
  EXPECT_FALSE(shell->has_window("result"));
  EXPECT_EQ(seen, (std::vector<std::string>{"close main", "destroyed result"}));
}

TEST(HeadlessShell, ExitRequestsWithoutCodeCanBeRefused) {
  auto shell = HeadlessShell::create(config_with_main());
  std::vector<std::optional<int>> requests;
  std::thread worker;
  // Setup runs inside `run`, and the first request is made before the worker starts. That fixes
  // the order in `requests`: no code first, then 3.
  shell->set_setup([&](Shell& app) -> Result<void> {
    app.request_exit();  // refused below
    worker = std::thread([&app] { app.exit(3); });
    return {};
  });
  int code = shell->run([&](Shell&, const RunEvent& e) {
    if (e.kind != RunEventKind::ExitRequested) return;
    requests.push_back(e.exit->code());
    e.exit->prevent();  // has no effect on a request with a code
  });
  // The thread uses the shell by reference, so it is joined while the shell still exists.
  worker.join();
  EXPECT_EQ(code, 3);
  EXPECT_EQ(requests, (std::vector<std::optional<int>>{std::nullopt, 3}));
  EXPECT_FALSE(shell->post([] {}).has_value());  // the loop has ended
}

TEST(HeadlessShell, WindowOperationsOffTheMainThreadFail) {
  auto shell = HeadlessShell::create(config_with_main());
  ASSERT_TRUE(shell->start());
  Result<void> off_main;
  // Joining at once makes it sound to read the result here, since the thread has finished writing
  // it.
  std::thread([&] { off_main = shell->hide_window("main"); }).join();
  EXPECT_FALSE(off_main.has_value());
  EXPECT_TRUE(shell->window("main")->visible);
  ASSERT_TRUE(shell->emit("qel-toast", {{"level", "info"}}));
  ASSERT_EQ(shell->events_named("qel-toast").size(), 1u);
}

// The layout windows paint: red, green and blue of each RGBA pixel in one word, top row first.
TEST(Backdrop, HoldsEachPixelAsRedGreenBlueWordsRowByRow) {
  auto frame = RgbaImage::from_pixels(2, 2,
                                      {0x11, 0x22, 0x33, 0xff, 0xfe, 0x00, 0x01, 0x80,  //
                                       0x00, 0x00, 0x00, 0x00, 0x7f, 0x80, 0x81, 0xff});
  ASSERT_TRUE(frame);
  const Backdrop b = make_backdrop(*frame);
  EXPECT_EQ(b.width, 2u);
  EXPECT_EQ(b.height, 2u);
  // Alpha is dropped without scaling the colors: `fe 00 01 80` becomes `0xfe0001` although its
  // alpha is only half.
  EXPECT_EQ(b.pixels, (std::vector<std::uint32_t>{0x112233, 0xfe0001, 0x000000, 0x7f8081}));
}

TEST(HeadlessShell, OnlyAWindowWithAClearPageTakesABackdrop) {
  auto shell = HeadlessShell::create(config_with_main());
  ASSERT_TRUE(shell->start());
  // The backdrop is shared and not copied: the window is expected to hold this very pointer, and
  // the count falls back to 1 once it is cleared.
  auto b = std::make_shared<const Backdrop>(make_backdrop(RgbaImage::filled(4, 2, 1, 2, 3)));
  // The window `main` keeps the default transparency, which takes no backdrop.
  EXPECT_FALSE(shell->set_window_backdrop("main", b));
  WindowOptions clear;
  clear.label = "clear";
  clear.transparency = Transparency::PageOnly;
  ASSERT_TRUE(shell->create_window(clear));
  ASSERT_TRUE(shell->set_window_backdrop("clear", b));
  EXPECT_EQ(shell->window("clear")->backdrop, b);
  ASSERT_TRUE(shell->clear_window_backdrop("clear"));
  EXPECT_FALSE(shell->window("clear")->backdrop);
  EXPECT_EQ(b.use_count(), 1);  // the window let go of it
}

using namespace std::chrono_literals;

TEST(HeadlessShellTimers, RunInDueOrderThenPostingOrderOnlyOnceTheirTimeHasCome) {
  auto shell = HeadlessShell::create();
  // Frozen before any timer is posted, so due times count from a clock that moves only through
  // `advance_clock` and slow test runs change nothing.
  shell->freeze_clock();
  std::vector<std::string> ran;
  auto note = [&](std::string name) { return [&ran, name] { ran.push_back(name); }; };
  ASSERT_TRUE(shell->post_after(30ms, note("a30")));
  ASSERT_TRUE(shell->post_after(10ms, note("b10")));
  // Posted from another thread, as the program's workers do.
  std::thread([&] { ASSERT_TRUE(shell->post_after(10ms, note("c10"))); }).join();
  ASSERT_TRUE(shell->post_after(0ms, note("d0")));
  ASSERT_TRUE(shell->post(note("posted")));

  struct Step {
    std::chrono::milliseconds advance;
    std::vector<std::string> ran_so_far;
    std::size_t still_pending;
  };
  // The clock stands at 0, 9, 10, 29 and 30 ms after these steps. The plain task runs before `d0`
  // though posted after it, and it is not a timer, so three of the four timers remain. At 10 ms
  // `b10` precedes `c10` because it was posted first.
  const Step steps[] = {
      {0ms, {"posted", "d0"}, 3},
      {9ms, {"posted", "d0"}, 3},
      {1ms, {"posted", "d0", "b10", "c10"}, 1},
      {19ms, {"posted", "d0", "b10", "c10"}, 1},
      {1ms, {"posted", "d0", "b10", "c10", "a30"}, 0},
  };
  for (const auto& step : steps) {
    shell->advance_clock(step.advance);
    shell->pump();
    EXPECT_EQ(ran, step.ran_so_far) << "after +" << step.advance.count() << " ms";
    EXPECT_EQ(shell->pending_timers(), step.still_pending);
  }
}

TEST(HeadlessShellTimers, ATimerPostedByATimerWaitsItsOwnDelay) {
  auto shell = HeadlessShell::create();
  shell->freeze_clock();
  int turns = 0;
  // A named `std::function` lets the task post itself again. It is captured by reference, so it
  // has to outlive its timers.
  std::function<void()> again = [&] {
    if (++turns < 3) {
      ASSERT_TRUE(shell->post_after(100ms, again));
    }
  };
  ASSERT_TRUE(shell->post_after(100ms, again));
  // The timer posted at 100 ms is due at 200 ms, so one pump runs one turn. The third turn posts
  // nothing, and the fourth step leaves the count at 3.
  for (int expected : {1, 2, 3, 3}) {
    shell->advance_clock(100ms);
    shell->pump();
    EXPECT_EQ(turns, expected);
  }
}

TEST(HeadlessShellTimers, TheLoopWaitsForTimersAndDropsThoseStillPendingAtItsEnd) {
  auto shell = HeadlessShell::create();
  bool late_ran = false;
  shell->set_setup([&](Shell& app) -> Result<void> {
    // Nothing else is posted: only the timer can wake the loop to end it.
    if (auto ok = app.post_after(20ms, [&app] { app.exit(4); }); !ok) return ok;
    // Still an hour away when the first timer ends the loop, so `run` must return without waiting
    // for it.
    return app.post_after(std::chrono::hours(1), [&] { late_ran = true; });
  });
  EXPECT_EQ(shell->run(nullptr), 4);
  EXPECT_FALSE(shell->post_after(0ms, [] {}).has_value());  // the loop has ended
  EXPECT_FALSE(late_ran);
}

TEST(HeadlessShellTimers, PumpUntilWakesForATimerOnTheSteadyClock) {
  auto shell = HeadlessShell::create();
  bool fired = false;
  ASSERT_TRUE(shell->post_after(20ms, [&] { fired = true; }));
  EXPECT_FALSE(fired);
  // The clock is not frozen here, so about 20 ms really pass; the ten seconds are only an upper
  // limit.
  EXPECT_TRUE(shell->pump_until([&] { return fired; }, 10s));
}

TEST(HeadlessShell, ShortcutsRefuseTakenCombinations) {
  auto shell = HeadlessShell::create();
  auto alt_s = *parse_accelerator("Alt+S");
  int presses = 0;
  ASSERT_TRUE(shell->register_shortcut(
      alt_s, [&](const Shortcut&, ShortcutState s) { presses += s == ShortcutState::Pressed; }));
  EXPECT_FALSE(shell->register_shortcut(alt_s, nullptr));
  auto f9 = *parse_accelerator("F9");
  // Marks the combination as held elsewhere: registering it fails even though this shell has no
  // handler for it.
  shell->take_combination(f9);
  EXPECT_FALSE(shell->register_shortcut(f9, nullptr));
  shell->press_shortcut(alt_s, ShortcutState::Pressed);
  shell->press_shortcut(alt_s, ShortcutState::Released);
  EXPECT_EQ(presses, 1);
  ASSERT_TRUE(shell->unregister_all());
  EXPECT_TRUE(shell->registered_shortcuts().empty());
}

}  // namespace
}  // namespace qel::shell
