// Hotkeys, tray clicks and menu, and mouse gestures reaching their actions.
#include <thread>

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

using namespace std::chrono_literals;
using qel::shell::parse_accelerator;
using qel::shell::ShortcutState;
using testing::DeskTest;
using Strings = std::vector<std::string>;

// For accelerators known to parse; tests of bad ones put the raw text into the settings instead.
qel::shell::Shortcut sc(const char* text) { return parse_accelerator(text).value(); }

using HotkeysTest = DeskTest;

// Each shortcut is pressed and released, ten events in all, and five calls are expected: the
// release must not start the action again.
TEST_F(HotkeysTest, DefaultsReachTheirActionsOncePerPress) {
  register_hotkeys(app);
  EXPECT_EQ(shell->registered_shortcuts().size(), 5u);
  const std::pair<const char*, const char*> cases[] = {
      {"Alt+D", "toggle_dictation allowed"},
      {"Alt+S", "start_capture screenshot"},
      {"Alt+O", "start_capture ocr"},
      {"Alt+Shift+S", "start_capture scroll_screenshot"},
      {"Alt+Shift+O", "start_capture scroll_ocr"},
  };
  Strings expected;
  for (const auto& [accel, call] : cases) {
    shell->press_shortcut(sc(accel), ShortcutState::Pressed);
    shell->press_shortcut(sc(accel), ShortcutState::Released);
    expected.push_back(call);
  }
  EXPECT_EQ(recorded->calls(), expected);
}

// Four of the five hotkeys fail, each for its own reason: no key after the plus, a combination
// taken elsewhere, F9 already used by screenshot, and a key placed before its modifier. One
// failure must not stop the hotkeys after it, and the log follows the order of registration.
TEST_F(HotkeysTest, BadOrTakenAcceleratorsAreLoggedAndSkipped) {
  testing::LogCapture log("qel_lib");
  shell->take_combination(sc("Alt+O"));
  set_settings([](Settings& s) {
    s.hotkeys.dictate = "Alt+";
    s.hotkeys.screenshot = "F9";
    s.hotkeys.scroll_screenshot = "F9";
    s.hotkeys.scroll_ocr = "D+Alt";
  });
  register_hotkeys(app);
  EXPECT_EQ(shell->registered_shortcuts(), std::vector<qel::shell::Shortcut>{sc("F9")});
  const Strings lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "invalid hotkey 'Alt+' for dictate");
  // Compares the beginning only, as the reason after the colon comes from the shell.
  EXPECT_EQ(lines[1].rfind("hotkey 'Alt+O' for ocr failed to register: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("hotkey 'F9' for scroll_screenshot failed to register: ", 0), 0u);
  EXPECT_EQ(lines[3], "invalid hotkey 'D+Alt' for scroll_ocr");
  // The first hotkey to claim F9 keeps it.
  shell->press_shortcut(sc("F9"), ShortcutState::Pressed);
  EXPECT_EQ(recorded->calls(), Strings{"start_capture screenshot"});
}

TEST_F(HotkeysTest, ReRegistrationDropsTheOldBindings) {
  register_hotkeys(app);
  // Does not parse, so nothing replaces Alt+S. The old binding must go all the same, which leaves
  // four of five.
  set_settings([](Settings& s) { s.hotkeys.screenshot = "Alt++D"; });
  register_hotkeys(app);
  shell->press_shortcut(sc("Alt+S"), ShortcutState::Pressed);
  EXPECT_TRUE(recorded->calls().empty());
  EXPECT_EQ(shell->registered_shortcuts().size(), 4u);
}

// --- tray -------------------------------------------------------------------------------------

class TrayTest : public DeskTest {
 protected:
  // Builds on the desk fixture with a panel window at a known place and a tray icon. The position
  // {100, 50} enters the expected menu point below.
  void SetUp() override {
    DeskTest::SetUp();
    shell->set_double_click_time_ms(150);  // T = 300 ms
    ASSERT_TRUE(
        shell->create_window(testing::window_named("main", qel::shell::LogicalPosition{100, 50}))
            .has_value());
    ASSERT_TRUE(build_tray_menu(app).has_value());
  }
  // Each event carries the icon's rectangle, from which the menu position is worked out.
  void event(qel::shell::TrayEvent::Kind kind, qel::shell::MouseButton button,
             qel::shell::ButtonState state) {
    shell->tray_event({kind, button, state, icon});
  }
  void click(qel::shell::MouseButton b, qel::shell::ButtonState s) {
    event(qel::shell::TrayEvent::Kind::Click, b, s);
  }
  void dbl(qel::shell::MouseButton b) {
    event(qel::shell::TrayEvent::Kind::DoubleClick, b, qel::shell::ButtonState::Down);
  }
  // Long enough for any armed menu timer to have fired and its pop-up to have run.
  void settle() {
    // The condition never holds, so this pumps for the whole 700 ms, more than twice T.
    wait_for([] { return false; }, 700ms);
  }
  qel::shell::PhysicalRect icon{{1000, 2}, {22, 30}};
};

using B = qel::shell::MouseButton;
using S = qel::shell::ButtonState;

// The system's double-click time is raised to at least 200 ms, then 100 ms are added: 150 and 200
// both give 300, while 900 gives 1000.
TEST(ClickInterval, IsTheDoubleClickTimeWithAFloorPlus100) {
  EXPECT_EQ(click_interval(500), 600ms);
  EXPECT_EQ(click_interval(150), 300ms);
  EXPECT_EQ(click_interval(200), 300ms);
  EXPECT_EQ(click_interval(900), 1000ms);
}

TEST_F(TrayTest, MenuHasSevenItemsInOrder) {
  click(B::Right, S::Down);
  click(B::Right, S::Up);
  // The menu does not open on the click itself: it waits until no second click can follow, so the
  // test has to pump until the timer has fired.
  ASSERT_TRUE(wait_for([&] { return !shell->popups().empty(); }));
  const auto popup = shell->popups().at(0);
  Strings ids;
  for (const auto& item : popup.items) ids.push_back(item.id);
  EXPECT_EQ(ids, (Strings{"dictate", "screenshot", "ocr", "scroll_screenshot", "scroll_ocr",
                          "panel", "quit"}));
  EXPECT_EQ(popup.items.back().text, "彻底退出 Kestrune QEL / Quit");
  // 4 px left of the icon's right edge, level with its top, relative to the panel's client area.
  EXPECT_EQ(popup.label, "main");
  // With the icon at x 1000, 22 wide, and the panel at {100, 50}, the point is {918, -48}. A
  // negative value is fine, as it is relative to the panel.
  EXPECT_EQ(popup.point, (qel::shell::PhysicalPosition{1000 + 22 - 4 - 100, 2 - 50}));
  EXPECT_TRUE(recorded->calls().empty());
}

// The same double click reaches the tray in different event orders. Each must give one screenshot,
// though an order may hold both a second release and a double-click event, and must cancel the
// menu that the first release armed.
TEST_F(TrayTest, RightDoubleClickGivesOneScreenshotAndNoMenuInEitherOrder) {
  const std::vector<std::vector<std::pair<qel::shell::TrayEvent::Kind, S>>> orders = {
      // GTK: the double click arrives with the second press, before the second release.
      {{qel::shell::TrayEvent::Kind::Click, S::Down},
       {qel::shell::TrayEvent::Kind::Click, S::Up},
       {qel::shell::TrayEvent::Kind::Click, S::Down},
       {qel::shell::TrayEvent::Kind::DoubleClick, S::Down},
       {qel::shell::TrayEvent::Kind::Click, S::Up}},
      // The second release first, then the double click.
      {{qel::shell::TrayEvent::Kind::Click, S::Down},
       {qel::shell::TrayEvent::Kind::Click, S::Up},
       {qel::shell::TrayEvent::Kind::Click, S::Down},
       {qel::shell::TrayEvent::Kind::Click, S::Up},
       {qel::shell::TrayEvent::Kind::DoubleClick, S::Down}},
      // No double-click event at all: two quick releases.
      {{qel::shell::TrayEvent::Kind::Click, S::Down},
       {qel::shell::TrayEvent::Kind::Click, S::Up},
       {qel::shell::TrayEvent::Kind::Click, S::Down},
       {qel::shell::TrayEvent::Kind::Click, S::Up}},
  };
  for (std::size_t i = 0; i < orders.size(); ++i) {
    // Fresh fixture for each order, so neither recorded calls nor click timing carry over. The
    // framework tears down the last one.
    TearDown();
    SetUp();
    for (const auto& [kind, state] : orders[i]) event(kind, B::Right, state);
    // Waits past the menu timer; checking at once would miss a menu that was armed and not
    // cancelled.
    settle();
    EXPECT_EQ(recorded->calls(), Strings{"start_capture screenshot"}) << "order " << i;
    EXPECT_TRUE(shell->popups().empty()) << "order " << i;
    // The next single click opens the menu as usual.
    click(B::Right, S::Up);
    EXPECT_TRUE(wait_for([&] { return !shell->popups().empty(); })) << "order " << i;
  }
}

// Works on the native double-click event alone: plain clicks are ignored, and two such events in a
// row start OCR twice, with no suppression as for the middle button.
TEST_F(TrayTest, LeftDoubleClickStartsOcrEachTimeAndSingleClicksNothing) {
  click(B::Left, S::Down);
  click(B::Left, S::Up);
  dbl(B::Left);
  dbl(B::Left);
  EXPECT_EQ(recorded->calls(), (Strings{"start_capture ocr", "start_capture ocr"}));
}

// Middle clicks are paired by their presses, so the toggle does not depend on the system sending a
// double click.
TEST_F(TrayTest, MiddlePairsToggleDictationOnce) {
  click(B::Middle, S::Down);
  click(B::Middle, S::Up);
  click(B::Middle, S::Down);
  dbl(B::Middle);  // the native double click of the same pair is suppressed
  click(B::Middle, S::Up);
  click(B::Middle, S::Down);  // a third press opens a new pair
  EXPECT_EQ(recorded->calls(), Strings{"toggle_dictation allowed"});
}

// Time is passed in, so the steps need no sleeping and the gaps are exact.
TEST(ClickSequenceTracker, PairsWithinTheIntervalAndSuppressesRepeats) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const auto T = 300ms;
  ClickSequence seq;
  auto step = click_sequence_tracker(seq, t0, T);
  EXPECT_EQ(step.outcome, ClickOutcome::Pending);
  EXPECT_FALSE(step.gap.has_value());
  // 212 ms is within the 300 ms interval, so the second click completes the pair.
  step = click_sequence_tracker(seq, t0 + 212ms, T);
  EXPECT_EQ(step.outcome, ClickOutcome::Fire);
  EXPECT_EQ(step.gap, 212ms);
  // Only 38 ms after the last click, yet pending: a completed pair is used up, and this click
  // starts the next one.
  step = click_sequence_tracker(seq, t0 + 250ms, T);
  EXPECT_EQ(step.outcome, ClickOutcome::Pending);
  step = click_sequence_tracker(seq, t0 + 400ms, T);  // a pair, but the last fire is 188 ms ago
  EXPECT_EQ(step.outcome, ClickOutcome::Suppressed);
  // 600 ms after the previous click, so it opens a new pair; the outcome is not checked.
  step = click_sequence_tracker(seq, t0 + 1000ms, T);
  step = click_sequence_tracker(seq, t0 + 1400ms, T);  // 400 ms gap: a new pair starts
  EXPECT_EQ(step.outcome, ClickOutcome::Pending);
  EXPECT_EQ(step.gap, 400ms);
}

// Seven choices give six calls: the unknown id does nothing, and choosing screenshot twice counts
// twice, as menu choices are not paired like clicks.
TEST_F(TrayTest, MenuItemsStartTheirActions) {
  for (const char* id : {"dictate", "screenshot", "screenshot", "ocr", "scroll_screenshot",
                         "scroll_ocr", "unknown"}) {
    shell->choose_menu_item(id);
  }
  EXPECT_EQ(recorded->calls(),
            (Strings{"toggle_dictation allowed", "start_capture screenshot",
                     "start_capture screenshot", "start_capture ocr",
                     "start_capture scroll_screenshot", "start_capture scroll_ocr"}));
  // Hidden first, so that "panel" has to show the window as well as focus it.
  ASSERT_TRUE(shell->hide_window("main").has_value());
  shell->choose_menu_item("panel");
  EXPECT_TRUE(shell->window("main")->visible);
  EXPECT_TRUE(shell->window("main")->focused);
  // Still empty here: nothing before "quit" may end the application.
  EXPECT_FALSE(shell->exit_code().has_value());
  shell->choose_menu_item("quit");
  EXPECT_EQ(shell->exit_code(), 0);
}

TEST_F(TrayTest, IconCarriesIdTooltipAndTheBrandImage) {
  const auto icon_opts = shell->icon();
  ASSERT_TRUE(icon_opts.has_value());
  EXPECT_EQ(icon_opts->id, "qel-tray");
  EXPECT_EQ(icon_opts->tooltip, "Kestrune QEL");
  EXPECT_EQ(icon_opts->image.width(), 512u);
  EXPECT_EQ(icon_opts->image.height(), 512u);
}

// The menu pops up on the panel window, so without that window there is nothing to open it on. The
// "panel" item must cope with the missing window as well.
TEST_F(TrayTest, WithoutAPanelARightClickOpensNoMenu) {
  ASSERT_TRUE(shell->destroy_window("main").has_value());
  click(B::Right, S::Up);
  settle();
  EXPECT_TRUE(shell->popups().empty());
  shell->choose_menu_item("panel");
  EXPECT_TRUE(recorded->calls().empty());
}

// SetUp has built the icon, and the headless tray counts as embedded, so the panel may hide. The
// last test below covers the opposite case.
TEST_F(TrayTest, PanelHidesIntoAnEmbeddedTray) {
  hide_panel_into_tray(app);
  EXPECT_FALSE(shell->window("main")->visible);
}

// --- gestures ---------------------------------------------------------------------------------

struct GestureRun {
  // Feeds events into the gesture counter at chosen times, without a real hook or clock. The state
  // lives here, so successive presses build on each other.
  MouseListenerState state;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  GestureSwitch right = GestureSwitch::On, left = GestureSwitch::On;

  // `at` counts from t0. The switch is looked up by the capture mode a button leads to: right for
  // ScrollScreenshot, left for the others.
  std::optional<CaptureMode> press(os::MouseButton b, std::chrono::milliseconds at) {
    return count_gesture_event(
        state, {os::MouseEvent::Kind::Press, b}, t0 + at,
        [&](CaptureMode m) { return m == CaptureMode::ScrollScreenshot ? right : left; });
  }
  // Sets the pointer position that the following presses are measured at. The time stays t0, as
  // only the presses are timed.
  void move(double x, double y) {
    os::MouseEvent e;
    e.kind = os::MouseEvent::Kind::Move;
    e.x_px = x, e.y_px = y;
    (void)count_gesture_event(state, e, t0, [](CaptureMode) { return GestureSwitch::On; });
  }
};

// A completed gesture resets the count, so the fourth press counts as 1 and the next gesture
// completes on the sixth, not on each further press.
TEST(MouseGestures, ThreeQuickPressesCompleteAndAFourthStartsOver) {
  GestureRun g;
  EXPECT_FALSE(g.press(os::MouseButton::Right, 0ms));
  EXPECT_FALSE(g.press(os::MouseButton::Right, 100ms));
  EXPECT_EQ(g.press(os::MouseButton::Right, 200ms), CaptureMode::ScrollScreenshot);
  EXPECT_FALSE(g.press(os::MouseButton::Right, 300ms));
  EXPECT_FALSE(g.press(os::MouseButton::Right, 400ms));
  EXPECT_EQ(g.press(os::MouseButton::Right, 500ms), CaptureMode::ScrollScreenshot);
}

TEST(MouseGestures, TimeAndDistanceLimitsAreInclusive) {
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;
    double dx, dy;
    bool completes;
  };
  const Case cases[] = {
      {"450 ms apart", 450ms, 0, 0, true},
      {"451 ms apart", 451ms, 0, 0, false},
      {"8 px right", 100ms, 8, 0, true},
      {"6 right 6 down", 100ms, 6, 6, false},
  };
  for (const auto& c : cases) {
    GestureRun g;
    g.move(100, 100);
    (void)g.press(os::MouseButton::Left, 0ms);
    g.move(100 + c.dx, 100 + c.dy);
    (void)g.press(os::MouseButton::Left, c.gap);
    g.move(100 + 2 * c.dx, 100 + 2 * c.dy);
    EXPECT_EQ(g.press(os::MouseButton::Left, 2 * c.gap).has_value(), c.completes) << c.name;
  }
}

// The left presses at 0, 200 and 400 ms complete although right and middle presses, a wheel turn
// and a release come between them. None of these may count or reset the sequence.
TEST(MouseGestures, ButtonsCountApartAndOtherEventsDoNotCount) {
  GestureRun g;
  using os::MouseButton;
  EXPECT_FALSE(g.press(MouseButton::Left, 0ms));
  EXPECT_FALSE(g.press(MouseButton::Right, 100ms));
  EXPECT_FALSE(g.press(MouseButton::Left, 200ms));
  os::MouseEvent wheel;
  wheel.kind = os::MouseEvent::Kind::Wheel;
  wheel.wheel_notches = 1;
  os::MouseEvent release{os::MouseEvent::Kind::Release, MouseButton::Left};
  for (const auto& e : {wheel, release}) {
    (void)count_gesture_event(g.state, e, g.t0 + 250ms,
                              [](CaptureMode) { return GestureSwitch::On; });
  }
  EXPECT_FALSE(g.press(MouseButton::Middle, 260ms));
  EXPECT_FALSE(g.press(MouseButton::Right, 300ms));
  EXPECT_EQ(g.press(MouseButton::Left, 400ms), CaptureMode::ScrollOcr);
  // The right button still keeps its own two presses, from 100 and 300 ms, after the left gesture
  // has completed.
  EXPECT_EQ(g.state.right.count, 2);
}

// Presses made while the gesture is off leave nothing behind. If the two at 0 and 100 ms had been
// counted, the one at 200 ms would complete the gesture right after switching on.
TEST(MouseGestures, DisabledButtonClearsItsSequence) {
  GestureRun g;
  g.right = GestureSwitch::Off;
  EXPECT_FALSE(g.press(os::MouseButton::Right, 0ms));
  EXPECT_FALSE(g.press(os::MouseButton::Right, 100ms));
  g.right = GestureSwitch::On;
  EXPECT_FALSE(g.press(os::MouseButton::Right, 200ms));  // counts as 1
  EXPECT_FALSE(g.press(os::MouseButton::Right, 300ms));
  EXPECT_EQ(g.press(os::MouseButton::Right, 400ms), CaptureMode::ScrollScreenshot);
}

using GestureAppTest = DeskTest;

TEST_F(GestureAppTest, CompletedGestureStartsItsCaptureUnlessOneIsOpen) {
  // Turns on the gesture of the left button, which this test uses.
  set_settings([](Settings& s) { s.global_mouse_gestures.scroll_ocr = true; });
  MouseListenerState listener;
  const os::MouseEvent press{os::MouseEvent::Kind::Press, os::MouseButton::Left};
  auto three = [&] {
    for (int i = 0; i < 3; ++i) on_global_mouse_event(app, listener, press);
  };
  // Three rounds of three presses: the first with an open capture, the second with a running
  // scroll capture, the third with neither. Only the last may start an action.
  state().captures.with([](auto& m) { m["overlay-0"] = MonitorCapture{}; });
  three();
  state().captures.with([](auto& m) { m.clear(); });
  // The pointer being set is what marks a scroll capture as running; the flag inside is still
  // false.
  state().scroll_stop.set(std::make_shared<std::atomic<bool>>(false));
  three();
  state().scroll_stop.set(nullptr);
  three();
  const auto end = std::chrono::steady_clock::now() + 5s;
  // Polls without pumping, so the action has to arrive from another thread.
  while (recorded->calls().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  // Leaves time for a second, unwanted call to show up before the exact comparison.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorded->calls(), Strings{"start_capture scroll_ocr"});
}

TEST_F(GestureAppTest, ListenerThatCannotStartLogsOnce) {
  class FailingHook final : public os::MouseHook {
   public:
    // Fails at once, as a hook would that the system refuses; its text must appear in the log
    // unchanged.
    Result<void> run(os::MouseCallback) override { return fail("HookError { code: 5 }"); }
    void stop() override {}
  };
  testing::LogCapture log("qel_lib::mouse_gestures");
  Services services;
  services.clipboard = clipboard;
  services.input = input;
  services.actions = recorded;
  services.make_mouse_hook = [] { return std::make_unique<FailingHook>(); };
  // Attached again because the fixture's services have no hook factory.
  attach(services);
  spawn_mouse_listener_once(app);
  // The second call must not start another listener, which would fail too and log a second line.
  spawn_mouse_listener_once(app);
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (log.lines().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  // The first line ends the loop above; this pause gives a duplicate the chance to appear.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.lines(), Strings{"global mouse listener unavailable: HookError { code: 5 }"});
}

}  // namespace
}  // namespace qel::app

namespace qel::app {
namespace {

using PanelTest = testing::DeskTest;
using Strings = std::vector<std::string>;

// build_tray_menu is not called here, so there is no icon to bring the panel back with. Hiding the
// panel would leave the user no way to reach it.
TEST_F(PanelTest, PanelStaysWhenNoTrayHostEmbedsTheIcon) {
  ASSERT_TRUE(shell->create_window(testing::window_named("main")).has_value());
  testing::LogCapture log("qel_lib::tray");
  hide_panel_into_tray(app);  // no icon at all: nothing embeds it
  // The decision to stay is not made at once, so the test pumps until the warning appears and then
  // checks the window.
  ASSERT_TRUE(wait_for([&] { return !log.lines().empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(log.lines(), Strings{"no tray host has embedded the icon; the panel stays open"});
  EXPECT_TRUE(shell->window("main")->visible);
}

}  // namespace
}  // namespace qel::app
