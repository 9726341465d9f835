// Capture start and monitor capture: presses, the frozen frames, failures and the busy flag.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "capture_fixture.hpp"

namespace qel::app::testing {
namespace {

using nlohmann::json;

class CaptureStart : public CaptureFixture {};

// One press has to give each monitor a frozen frame and an overlay of its own, joined by the
// label, which is the key of the map, the name of the window and part of the address the page
// loads its image from.
TEST_F(CaptureStart, FreezesEveryMonitorAndOpensOneHiddenOverlayEach) {
  shell();
  press();
  EXPECT_EQ(toasts(), std::vector<std::string>{"info 正在准备截图…"});
  ASSERT_EQ(overlays(), (std::vector<std::string>{"overlay-0", "overlay-1"}));

  auto captures = state().captures.get();
  ASSERT_EQ(captures.size(), 2u);
  for (const auto& [label, monitor] :
       {std::pair{"overlay-0", kLeft}, std::pair{"overlay-1", kRight}}) {
    SCOPED_TRACE(label);
    const MonitorCapture& c = captures.at(label);
    EXPECT_EQ(c.label, label);
    EXPECT_EQ(c.x, monitor.position.x);
    EXPECT_EQ(c.primary, monitor.primary);
    ASSERT_TRUE(c.frame);
    // The pattern is read at the monitor's own offset, so frames swapped between the two monitors
    // would not match.
    EXPECT_EQ(std::vector<std::uint8_t>(c.frame->pixels().begin(), c.frame->pixels().end()),
              screen_pixels(static_cast<std::uint32_t>(monitor.position.x), 0, 1920, 1080));
    // The page's image is the same frame, read in place.
    auto served = serve_capture_frame(
        shell(), "/capture/" + std::string(label) + "/" + std::to_string(c.generation));
    ASSERT_TRUE(served && *served);
    // Equal addresses show that the served bytes are the stored frame itself and not a copy of it.
    EXPECT_EQ((*served)->bytes.data(), c.frame->pixels().data());
    EXPECT_EQ((*served)->bytes.size(), c.frame->pixels().size());

    auto w = shell().window(label);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->options.page, "overlay.html");
    EXPECT_EQ(w->options.title, "Kestrune QEL · 区域选择");
    EXPECT_EQ(w->options.decorations, shell::Decorations::None);
    EXPECT_EQ(w->options.stacking, shell::Stacking::AlwaysOnTop);
    EXPECT_EQ(w->options.taskbar, shell::TaskbarEntry::Skipped);
    EXPECT_EQ(w->options.focus, shell::Focus::Leave);
    EXPECT_EQ(w->options.resizing, shell::Resizing::Fixed);
    // At its monitor's place and size, hidden until its page is ready.
    EXPECT_EQ(w->options.position, (shell::LogicalPosition{double(monitor.position.x), 0}));
    EXPECT_EQ(w->options.size, (shell::LogicalSize{1920, 1080}));
    EXPECT_FALSE(w->visible);
    EXPECT_FALSE(w->focused);
  }
  // The busy flag must be released once the overlays exist, or the next press would only be asked
  // to wait.
  EXPECT_FALSE(state().capture_busy.load());
}

// While overlays are open a press closes them whatever its mode: the first press here asks for OCR
// and the second for a screenshot, and the second still only cancels.
TEST_F(CaptureStart, ASecondPressCancelsWithoutAToastAndAThirdStartsAgain) {
  shell();
  press(CaptureMode::Ocr);
  ASSERT_EQ(overlays().size(), 2u);
  shell().clear_records();

  press(CaptureMode::Screenshot);
  EXPECT_TRUE(overlays().empty());
  EXPECT_TRUE(state().captures.get().empty());
  EXPECT_TRUE(toasts().empty());

  press(CaptureMode::Screenshot);
  EXPECT_EQ(overlays().size(), 2u);
  EXPECT_EQ(toasts(), std::vector<std::string>{"info 正在准备截图…"});
  // Two monitors for each of the two real starts; the cancelling press grabs nothing.
  EXPECT_EQ(screen_->capture_count(), 4);
}

TEST_F(CaptureStart, APressDuringThePreparationOnlyAsksToWait) {
  shell();
  // Called directly and back to back, with no turn of the main loop between them, so the second
  // call still finds the first preparation under way.
  start_capture(shell_, CaptureMode::Screenshot);
  start_capture(shell_, CaptureMode::Ocr);  // the overlays open on the main thread, later
  ASSERT_TRUE(wait_for([&] { return !state().capture_busy.load(); }));
  EXPECT_EQ(toasts(),
            (std::vector<std::string>{"info 正在准备截图…", "info 正在准备截图，请稍候…"}));
  EXPECT_EQ(screen_->capture_count(), 2);
  // The refused press must not change the mode, or the overlays of the first press would open for
  // the wrong job.
  EXPECT_EQ(state().capture_mode.get(), CaptureMode::Screenshot);
}

// A registered stop flag is the sign that a scrolling capture is running. The press raises that
// flag and does nothing else, even if it asks for another scrolling capture.
TEST_F(CaptureStart, APressWhileAScrollingCaptureRunsOnlyStopsIt) {
  shell();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  state().scroll_stop.set(stop);
  press(CaptureMode::ScrollOcr);
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(toasts(), std::vector<std::string>{"info 正在停止滚动截图…"});
  EXPECT_TRUE(overlays().empty());
  EXPECT_EQ(screen_->capture_count(), 0);
  EXPECT_FALSE(state().capture_busy.load());
}

TEST_F(CaptureStart, PressesFromOtherThreadsLineUpOnTheMainThread) {
  shell();
  // Joined before the main loop runs again, so start_capture has to return without waiting for the
  // main thread; the rest of the work happens in the wait below.
  std::thread([&] { start_capture(shell_, CaptureMode::Screenshot); }).join();
  ASSERT_TRUE(wait_for([&] { return overlays().size() == 2; }));
  EXPECT_FALSE(state().capture_busy.load());
}

TEST_F(CaptureStart, FailuresEndThePreparationWithTheirToast) {
  struct Case {
    const char* name;
    // Run after SetUp(), and it reaches the members through this, so it changes the newly created
    // screen and shell.
    std::function<void()> arrange;
    std::string toast;
  };
  const std::vector<Case> cases = {
      {"second monitor fails", [this] { screen_->fail_at_x(1920, "BadMatch"); },
       "error 截图失败：capture monitor 1 failed — on macOS grant Screen Recording permission: "
       "BadMatch"},
      {"monitor went away", [this] { screen_->set_screen(os::patterned_screen(1920, 1080)); },
       "error 截图失败：capture monitor 1 failed — on macOS grant Screen Recording permission: "
       "area is "
       "not on the screen"},
      {"no monitors", [this] { shell().set_monitors({}); }, "error 截图失败：no monitors found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework prepares the fixture once per test, so each row rebuilds it by hand to start
    // without the previous row's overlays and flags.
    TearDown();
    SetUp();
    c.arrange();
    shell().clear_records();
    press();
    // The failure's toast may follow the end of the preparation by a moment.
    ASSERT_TRUE(wait_for([&] { return toasts().size() >= 2; }));
    EXPECT_EQ(toasts(), (std::vector<std::string>{"info 正在准备截图…", c.toast}));
    EXPECT_TRUE(overlays().empty());
    EXPECT_TRUE(state().captures.get().empty());

    // The next press is a fresh start.
    screen_->fail_at_x(1920, std::nullopt);
    // All three arrangements are undone regardless of the row, so the following press meets a
    // whole desk and shows that the failure did not leave the busy flag set.
    screen_->set_screen(os::patterned_screen(3840, 1080));
    shell().set_monitors({kLeft, kRight});
    shell().clear_records();
    press();
    EXPECT_EQ(overlays().size(), 2u);
  }
}

// Throws where the interface expects an error to be returned, to reach the handling of exceptions
// in the capture job.
class ThrowingCapture final : public os::ScreenCapture {
 public:
  Result<core::RgbaImage> capture(const os::ScreenArea&) override {
    throw std::runtime_error("boom");
  }
};

TEST_F(CaptureStart, AFaultInTheCaptureJobIsToldAndFreesTheNextPress) {
  services_.screen_capture = std::make_shared<ThrowingCapture>();
  shell();
  press();
  auto t = toasts();
  ASSERT_EQ(t.size(), 2u);
  // The prefix and the exception's text are checked separately, so the wording between them is
  // free to vary.
  EXPECT_TRUE(t[1].starts_with("error 截图任务失败：")) << t[1];
  EXPECT_NE(t[1].find("boom"), std::string::npos) << t[1];
  EXPECT_FALSE(state().capture_busy.load());
}

TEST_F(CaptureStart, AnOverlayThatCannotBeBuiltClosesTheOthersAndEmptiesTheMap) {
  shell().fail_window_creation("overlay-1");
  press();
  auto t = toasts();
  ASSERT_EQ(t.size(), 2u);
  // The whole chain of the window error, not only its top message.
  EXPECT_EQ(t[1],
            "error 无法打开选区层：window overlay-1 could not be created: the display refused it");
  // An overlay opened before the failure must go too: a partial set would cover some monitors and
  // leave others out.
  EXPECT_TRUE(overlays().empty());
  EXPECT_TRUE(state().captures.get().empty());
  EXPECT_FALSE(state().capture_busy.load());
}

// Only the exact names select a mode. Other case, an empty text or a trailing space falls back to
// the screenshot instead of being an error.
TEST_F(CaptureStart, TheModeTextIsReadWholeAndCaseSensitive) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ocr", "ocr"},
      {"OCR", "screenshot"},
      {"", "screenshot"},
      {"scroll_ocr", "scroll_ocr"},
      {"scroll_screenshot", "scroll_screenshot"},
      {"ocr ", "screenshot"},
  };
  shell();
  for (const auto& [text, mode] : cases) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(call("main", "start_capture", {{"mode", text}}).ok);
    ASSERT_TRUE(wait_for([&] { return overlays().size() == 2 && !state().capture_busy.load(); }));
    auto init = call("overlay-0", "overlay_init", {{"label", "overlay-0"}});
    ASSERT_TRUE(init.ok) << init.error();
    EXPECT_EQ(init.value()["mode"], mode);
    // The overlays have to be closed before the next round, since a start while they are open
    // would cancel instead of opening new ones.
    call("overlay-0", "overlay_dismiss");
    EXPECT_TRUE(overlays().empty());
  }
}

TEST(CaptureOneMonitor, ScaleFactorsBelowATenthReadAsATenth) {
  os::FakeScreenCapture screen(os::patterned_screen(64, 32));
  // Not a number compares false with everything, so a simple test for less than 0.1 would let it
  // through; it has to end at 0.1 as well.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (auto [given, want] :
       {std::pair{0.0, 0.1}, {-2.0, 0.1}, {nan, 0.1}, {0.05, 0.1}, {1.5, 1.5}}) {
    // The monitor covers the right half of the 64x32 screen, so the grab itself succeeds and only
    // the scale factor varies.
    shell::Monitor m{"M", {32, 0}, {32, 32}, given, false};
    auto c = capture_one_monitor(&screen, m, 3);
    ASSERT_TRUE(c) << c.error().chain();
    EXPECT_EQ(c->scale_factor, want) << given;
    EXPECT_EQ(c->label, "overlay-3");
    EXPECT_EQ(c->index, 3u);
  }
}

TEST_F(CaptureStart, CaptureMonitorTakesTheFirstMonitorForAnIndexBeyondTheCount) {
  shell();
  // The worker asks the main thread for the monitor list: serve it until the worker is done.
  auto grab = [&](std::size_t index) {
    std::optional<Result<core::RgbaImage>> out;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      out.emplace(capture_monitor(shell_, index));
      done = true;
    });
    // The wait keeps serving the main thread; joining at once would block it while the worker
    // waits for the monitor list.
    EXPECT_TRUE(wait_for([&] { return done.load(); }));
    worker.join();
    return std::move(*out);
  };
  auto second = grab(1);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(std::vector<std::uint8_t>(second->pixels().begin(), second->pixels().end()),
            screen_pixels(1920, 0, 1920, 1080));
  auto beyond = grab(7);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(std::vector<std::uint8_t>(beyond->pixels().begin(), beyond->pixels().end()),
            screen_pixels(0, 0, 1920, 1080));
  // Falling back to the first monitor needs at least one, so an empty list is an error even for
  // index 0.
  shell().set_monitors({});
  auto none = grab(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain(), "no monitors found");
}

}  // namespace
}  // namespace qel::app::testing
