// Toasts, the toast pill, the utility windows and the result window on a headless shell.
#include "app/core/delivery.hpp"
#include "app/core/hotkeys.hpp"
#include "app/core/mouse_gestures.hpp"
#include "app/core/result_window.hpp"
#include "app/core/services.hpp"
#include "app/core/toasts.hpp"
#include "app/core/tray.hpp"
#include "desk_fixture.hpp"

namespace qel::app {
namespace {

using qel::shell::Monitor;
using testing::DeskTest;

using WindowsTest = DeskTest;

// Position and size are in physical pixels; the scale is what turns them into the logical places
// the windows report.
Monitor primary(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                double scale = 1.0) {
  return Monitor{"m", {x, y}, {w, h}, scale, true};
}

// The level reaches the pages as lower-case text, so Warn arrives as "warn".
TEST_F(WindowsTest, ToastIsAnEventForEveryPage) {
  show_toast(app, ToastLevel::Warn, "注意");
  const auto events = shell->events_named("qel-toast");
  ASSERT_EQ(events.size(), 1u);
  // An event without a target goes to every page; a target would limit it to one window.
  EXPECT_FALSE(events[0].target.has_value());
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"level", "warn"}, {"message", "注意"}}));
}

TEST_F(WindowsTest, UtilityWindowsAreHiddenUnfocusableAndPlacedOnThePrimaryMonitor) {
  // The monitor lies left of the origin, so a placement that forgot to add the monitor's own x
  // would show up here as a positive coordinate.
  shell->set_monitors({primary(-1920, 0, 1920, 1080)});
  create_toast_window(app);
  create_recording_window(app);
  const auto toast = shell->window("toast");
  ASSERT_TRUE(toast.has_value());
  EXPECT_FALSE(toast->visible);
  EXPECT_EQ(toast->options.page, "toast.html");
  EXPECT_EQ(toast->options.size, (qel::shell::LogicalSize{220, 40}));
  // Centred on the monitor: (1920 - 220) / 2 = 850, and -1920 + 850 = -1070.
  EXPECT_EQ(toast->options.position, (qel::shell::LogicalPosition{-1070, 60}));
  EXPECT_EQ(toast->options.focusability, qel::shell::Focusability::NotFocusable);
  EXPECT_EQ(toast->options.focus, qel::shell::Focus::Leave);
  EXPECT_EQ(toast->options.taskbar, qel::shell::TaskbarEntry::Skipped);
  EXPECT_EQ(toast->options.stacking, qel::shell::Stacking::AlwaysOnTop);
  EXPECT_EQ(toast->options.transparency, qel::shell::Transparency::Transparent);
  const auto rec = shell->window("recording");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->options.title, "QEL dictation");
  // 910 is counted from the monitor's left edge and 140 up from its bottom edge, giving (-1010,
  // 940).
  EXPECT_EQ(rec->options.position, (qel::shell::LogicalPosition{-1920 + 910, 1080 - 140}));
}

TEST_F(WindowsTest, UtilityWindowsWithoutAPrimaryMonitorTakeFixedPlaces) {
  // With an empty monitor list there is nothing to centre on, so both windows fall back to
  // constants.
  shell->set_monitors({});
  create_toast_window(app);
  create_recording_window(app);
  EXPECT_EQ(shell->window("toast")->options.position, (qel::shell::LogicalPosition{100, 60}));
  EXPECT_EQ(shell->window("recording")->options.position, (qel::shell::LogicalPosition{100, 100}));
}

TEST_F(WindowsTest, PillIsPlacedShownAndSentItsText) {
  struct Case {
    Monitor monitor;
    qel::shell::LogicalPosition expected;
  };
  const Case cases[] = {
      {primary(-1920, 0, 1920, 1080), {-1070, 60}},
      // 220 stays physical whatever the scale: x = 1330 physical.
      {primary(0, 0, 2880, 1620, 1.5), {1330 / 1.5, 60 / 1.5}},
  };
  create_toast_window(app);
  // The window is created once and reused, so each case shows that the pill is placed again from
  // the current monitor at every showing. In the scaled case (2880 - 220) / 2 = 1330 physical, and
  // both coordinates are divided by 1.5, which puts y at 40 logical.
  for (const auto& c : cases) {
    // Drops the previous case's events; otherwise the count of one message below would fail on the
    // second case.
    shell->clear_records();
    shell->set_monitors({c.monitor});
    show_toast_pill(app, "已复制到剪贴板");
    // Runs the work queued for the main thread; the window state is read only after that.
    shell->pump();
    const auto toast = shell->window("toast");
    EXPECT_TRUE(toast->visible);
    // The pill must not take the focus from the window the user is working in.
    EXPECT_FALSE(toast->focused);
    EXPECT_EQ(toast->options.position, c.expected);
    const auto msgs = shell->events_named("toast-msg");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].payload, (nlohmann::json{{"text", "已复制到剪贴板"}}));
  }
}

// The toast window is deliberately not created here; without it the call sends no message at all.
TEST_F(WindowsTest, PillWithoutItsWindowDoesNothing) {
  show_toast_pill(app, "x");
  shell->pump();
  EXPECT_TRUE(shell->events_named("toast-msg").empty());
}

// The language tag has to match in full: "fr" is not taken for "fr-FR", and both it and the empty
// tag get the Chinese title.
TEST_F(WindowsTest, ResultTitleFollowsTheInterfaceLanguage) {
  const std::pair<const char*, const char*> cases[] = {
      {"en-US", "Kestrune QEL · Recognition result"},
      {"ja-JP", "Kestrune QEL · 認識結果"},
      {"es-ES", "Kestrune QEL · Resultado"},
      {"fr-FR", "Kestrune QEL · Résultat"},
      {"de-DE", "Kestrune QEL · Ergebnis"},
      {"zh-CN", "Kestrune QEL · 识别结果"},
      {"", "Kestrune QEL · 识别结果"},
      {"fr", "Kestrune QEL · 识别结果"},
  };
  for (const auto& [lang, title] : cases) EXPECT_EQ(result_window_title(lang), title) << lang;
}

TEST_F(WindowsTest, ResultWindowOpensWithItsTextAndASecondReplacesIt) {
  set_settings([](Settings& s) { s.ui_language = "fr-FR"; });
  show_result_window(app, "première", false);
  // The text is sent some time after the call returns, so the test waits for the event before it
  // looks at the window.
  ASSERT_TRUE(wait_for([&] { return !shell->events_named("result-init").empty(); }));
  auto win = shell->window("result");
  ASSERT_TRUE(win.has_value());
  EXPECT_EQ(win->options.title, "Kestrune QEL · Résultat");
  EXPECT_EQ(win->options.page, "result.html");
  EXPECT_EQ(win->options.size, (qel::shell::LogicalSize{440, 280}));
  EXPECT_EQ(win->options.decorations, qel::shell::Decorations::None);
  EXPECT_EQ(win->options.stacking, qel::shell::Stacking::AlwaysOnTop);
  // Compared as raw text, so the order of the keys is fixed as well as their values.
  EXPECT_EQ(shell->events_named("result-init")[0].payload_text,
            R"({"text":"première","pasted":false})");

  set_settings([](Settings& s) { s.ui_language = "de-DE"; });
  // Without this the wait below would be satisfied at once by the first window's event.
  shell->clear_records();
  show_result_window(app, "zweite", false);
  ASSERT_TRUE(wait_for([&] { return !shell->events_named("result-init").empty(); }));
  const auto ops = shell->operations();
  const auto close_at = std::find(ops.begin(), ops.end(), "close-request result");
  const auto create_at = std::find(ops.begin(), ops.end(), "create result");
  ASSERT_NE(close_at, ops.end());
  ASSERT_NE(create_at, ops.end());
  // Both windows carry the label "result", so the old one has to be asked to close before the new
  // one is created.
  EXPECT_LT(close_at, create_at);
  EXPECT_EQ(shell->window("result")->options.title, "Kestrune QEL · Ergebnis");
  EXPECT_EQ(shell->events_named("result-init").back().payload["text"], "zweite");
}

TEST_F(WindowsTest, ResultWindowThatCannotBeBuiltSendsNothing) {
  // Makes creation fail for this label, to show that the failure ends in one log line, with no
  // window left behind.
  shell->fail_window_creation("result");
  testing::LogCapture log("qel_lib::commands");
  show_result_window(app, "t", false);
  shell->pump();
  EXPECT_FALSE(shell->window("result").has_value());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // A search limited to position 0 is a prefix check; the reason after the prefix is left open.
  EXPECT_EQ(lines[0].rfind("result window failed: ", 0), 0u);
}

// The reply tells whether the text was pasted. It stays false with auto paste on, and no input
// injector is even created.
TEST_F(WindowsTest, ResultCopyOnlyCopiesEvenWithAutoPaste) {
  set_settings([](Settings& s) { s.auto_paste = true; });
  auto r = result_copy(app, "copy me");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, false);
  EXPECT_EQ(clipboard->text(), "copy me");
  EXPECT_EQ(input->injectors_created(), 0);

  clipboard->set_outcome(os::FakeClipboard::Outcome::Fail);
  auto failed = result_copy(app, "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "clipboard set_text failed");
  // The clipboard's failure is reported as a message of its own, with no underlying error
  // attached.
  EXPECT_EQ(failed.error().cause(), nullptr);
}

TEST_F(WindowsTest, CloseWindowRequestsTheCloseOnTheMainThreadAndRepliesNull) {
  ASSERT_TRUE(shell->create_window(testing::window_named("result")).has_value());
  // An unknown label is answered like a known one, with null, and leaves no close request behind.
  EXPECT_EQ(close_window(app, "nobody").value(), nullptr);
  EXPECT_EQ(close_window(app, "result").value(), nullptr);
  shell->pump();
  const auto ops = shell->operations();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "close-request result"), ops.end());
  EXPECT_EQ(std::find(ops.begin(), ops.end(), "close-request nobody"), ops.end());
}

TEST_F(WindowsTest, PreviewIsDestroyedWithoutACloseRequest) {
  // The first call comes before any preview exists and must pass quietly; the second has a window
  // to remove.
  destroy_preview_window(app);
  ASSERT_TRUE(shell->create_window(testing::window_named("preview")).has_value());
  destroy_preview_window(app);
  shell->pump();
  EXPECT_FALSE(shell->window("preview").has_value());
  const auto ops = shell->operations();
  // Destroying skips the close request that close_window sends.
  EXPECT_EQ(std::find(ops.begin(), ops.end(), "close-request preview"), ops.end());
}

}  // namespace
}  // namespace qel::app
