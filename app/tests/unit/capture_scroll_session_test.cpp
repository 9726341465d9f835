// The scrolling capture session on a desk whose page the wheel scrolls, on a virtual clock:
// the long image pixel for pixel, the loop's endings and warnings, the failures and their
// toasts, the pointer, the registration, and scrolling OCR's delivery.
#include <thread>

#include "app/capture/scroll_capture.hpp"
#include "app/core/app_state.hpp"
#include "app/core/mouse_gestures.hpp"
#include "app/core/toasts.hpp"
#include "app/ocr/ocr_job.hpp"
#include "capture_scroll_desk.hpp"
#include "desk_fixture.hpp"
#include "qel/core/png.hpp"

namespace qel::app::testing {
namespace {

using namespace std::chrono_literals;

// Each constant is the level, a space and the message, the form toasts() builds, so one string
// comparison checks both the level and the wording.
constexpr std::string_view kStartToast = "info 正在自动滚动截图；再按截图/OCR快捷键可停止";
constexpr std::string_view kNoScrollWarning = "warn 没有检测到页面滚动，已按普通区域处理";
constexpr std::string_view kUncertainWarning =
    "warn 页面内容重复或仍在变化，无法可靠拼接，已保留可信部分";
constexpr std::string_view kLimitWarning = "warn 已达到滚动截图最大高度，提前停止";
constexpr std::string_view kStoppedInfo = "info 已停止滚动，正在处理已捕获部分";

// A test calls use_page() before anything else: it creates the desk, the clipboard, the
// dependencies and the stop flag. Whatever a test wants different (a failure, another sleep, an
// OCR answer) is set after that and before run(), because the next use_page() replaces these
// objects.
class ScrollSession : public DeskTest {
 protected:
  // May be called several times in one test, once per table row. Each call starts with a new desk
  // and clipboard and drops the events recorded so far, so toasts() and pills() report the current
  // row only.
  void use_page(PageLayout layout) {
    layout_ = layout;
    desk = std::make_shared<ScrollDesk>(layout);
    // Stands for the place where the user left the mouse. It lies outside the region, so a test
    // can tell a pointer that was put back from one left in the region.
    desk->set_pointer({5, 7});
    clipboard = std::make_shared<os::FakeClipboard>();
    shell->clear_records();
    Services s;
    s.clipboard = clipboard;
    s.input = desk;
    s.screen_capture = desk;
    s.actions = recorded;
    attach(s);
    create_toast_window(app);
    deps = default_scroll_deps();
    // Sleeping moves the desk's clock forward instead of waiting, so hundreds of polls cost no
    // real time and smooth scrolling still progresses between two grabs. The lambda holds its own
    // reference to this desk, so it keeps driving the same one if the member is replaced.
    deps.sleep = [d = desk](std::chrono::milliseconds ms) { d->advance(ms); };
    // Reads ocr_answer when it is called, not when it is installed, so a test may set the answer
    // after use_page(). It also keeps the PNG and the preference it was given for later checks.
    deps.recognize = [this](const std::vector<std::uint8_t>& png, OcrEnginePreference pref,
                            const std::filesystem::path&) {
      recognised_png = png;
      recognised_with = pref;
      return ocr_answer;
    };
    deps.needs_model_notice = [this](OcrEnginePreference, const std::filesystem::path&) {
      return model_notice;
    };
    // A new flag per page, so a stop raised in an earlier round cannot cancel the next one. A test
    // that copies the flag into a callback has to do so after use_page().
    stop = std::make_shared<std::atomic<bool>>(false);
  }

  // The viewport, as the region a user would drag over the page.
  core::RegionRect viewport() const {
    // Relative to the monitor, not to the desk. The monitor's own position is added later: with x
    // 40 and width 320 on a monitor at 1920, the pointer is expected at 1920 + 40 + 160 = 2120.
    return {static_cast<std::int32_t>(layout_.viewport_x),
            static_cast<std::int32_t>(layout_.viewport_y), layout_.viewport_width,
            layout_.viewport_height};
  }

  // The frozen frame is there for its size, against which the region is clamped. Its pixels are
  // plain black, while the expected images come from the desk, so a session that delivered this
  // frame instead of fresh grabs would not match them.
  MonitorCapture monitor() const {
    MonitorCapture c;
    c.label = "overlay-1";
    c.index = 1;
    c.x = layout_.monitor_x;
    c.y = layout_.monitor_y;
    c.frame = std::make_shared<const core::RgbaImage>(
        core::RgbaImage::filled(layout_.monitor_width, layout_.monitor_height, 0, 0, 0));
    return c;
  }

  // The session on a worker thread of its own, as the program runs it; then the main thread's
  // share (pill, result window).
  void run(core::RegionRect region, CaptureMode mode = CaptureMode::ScrollScreenshot) {
    // Capturing by reference is fine because the thread is joined before run() returns. The main
    // thread is blocked in that join, so the session may post work to it but must not wait for an
    // answer from it.
    std::thread worker([&] { run_scroll_session(app, monitor(), region, mode, stop, deps); });
    worker.join();
    shell->pump();
  }

  // The toasts in the order they were shown, which lets a test check the sequence as well as the
  // texts.
  std::vector<std::string> toasts() const {
    std::vector<std::string> out;
    for (const auto& e : shell->events_named("qel-toast")) {
      out.push_back(e.payload["level"].get<std::string>() + " " +
                    e.payload["message"].get<std::string>());
    }
    return out;
  }
  // The pill texts come through their own event, apart from the toasts. In these tests the pill is
  // the sign of a successful copy.
  std::vector<std::string> pills() const {
    std::vector<std::string> out;
    for (const auto& e : shell->events_named("toast-msg")) out.push_back(e.payload["text"]);
    return out;
  }
  core::RgbaImage clipboard_image() const {
    auto image = core::RgbaImage::from_pixels(
        clipboard->image_width_px(), clipboard->image_height_px(), clipboard->image_rgba());
    // When the clipboard's size and bytes do not make an image, a default image is returned, so
    // the comparison that follows fails instead of reading an empty result.
    return image ? std::move(*image) : core::RgbaImage{};
  }
  // Puts the start toast in front of the rest, since a session shows it before it can fail or be
  // cancelled. with_start({}) therefore means a run without any further message.
  static std::vector<std::string> with_start(std::vector<std::string> rest) {
    rest.insert(rest.begin(), std::string(kStartToast));
    return rest;
  }

  // Kept so that viewport() and monitor() describe the same page as the desk; they have no meaning
  // before use_page().
  PageLayout layout_;
  std::shared_ptr<ScrollDesk> desk;
  ScrollSessionDeps deps;
  StopFlag stop;
  // Default construction holds an empty list, not an error, so an untouched answer means that
  // recognition succeeded and found no text.
  std::expected<std::vector<std::string>, std::string> ocr_answer;
  std::vector<std::uint8_t> recognised_png;
  // Empty until the recogniser is called, so a call that never came differs from each of the
  // preferences. use_page() does not reset it.
  std::optional<OcrEnginePreference> recognised_with;
  bool model_notice = false;
};

// Compares without printing megabytes of pixels on a mismatch.
::testing::AssertionResult same_image(const core::RgbaImage& got, const core::RgbaImage& want) {
  // The sizes have to agree first: the loop below takes its row count from one image and reads
  // both.
  if (got.width() != want.width() || got.height() != want.height()) {
    return ::testing::AssertionFailure() << "size " << got.width() << "x" << got.height()
                                         << ", expected " << want.width() << "x" << want.height();
  }
  for (std::uint32_t y = 0; y < got.height(); ++y) {
    // Stops at the first row that differs. Its number usually tells more than the pixels would, as
    // a bad seam first shows at the row where two frames were joined.
    if (!std::ranges::equal(got.row(y), want.row(y))) {
      return ::testing::AssertionFailure() << "row " << y << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// The full successful path over five kinds of page: scroll to the bottom, stitch, copy, replace
// the latest screenshot, put the pointer back. Each of them must end without a warning, because
// reaching the end of the page is the normal way to finish.
TEST_F(ScrollSession, ScrollsToTheEndOfThePageAndCopiesItPixelForPixel) {
  struct Case {
    std::string name;
    PageLayout layout;
    // How many rows at the bottom may be absent. Zero demands the exact page height.
    std::uint32_t rows_missing = 0;
  };
  PageLayout plain;
  PageLayout smooth = plain;
  smooth.smooth = 250ms;  // settles within the settle polls
  PageLayout late = plain;
  late.smooth = 700ms;  // still moving after eight polls: frames go in unsettled
  PageLayout header = plain;
  // These rows stay in place while the rest scrolls, so they appear in each grabbed frame;
  // stitching has to keep them from the first frame only.
  header.header_rows = 36;
  PageLayout big_steps = plain;
  // Two notches move 140 rows, just under the 144 at which a 240-row region lowers the wheel
  // amount, so this page is stitched from steps close to the largest that are kept.
  big_steps.px_per_notch = 70;
  // Frames taken while the page still moves are matched as they are; the last rows then come
  // within the stitcher's no-movement band (3 rows) of the last accepted frame.
  for (const auto& c : std::vector<Case>{{"plain", plain},
                                         {"smooth", smooth},
                                         {"settles late", late, 3},
                                         {"sticky header", header},
                                         {"big steps", big_steps}}) {
    SCOPED_TRACE(c.name);
    use_page(c.layout);
    run(viewport());
    // The whole page, ending with its bottom; the header once, at the top.
    const std::uint32_t rows = clipboard_image().height();
    // The height is checked on its own because the expected image below is built with as many rows
    // as were delivered; without these bounds a picture that ended far too early would still
    // match.
    EXPECT_LE(rows, c.layout.page_height);
    EXPECT_GE(rows, c.layout.page_height - c.rows_missing);
    EXPECT_TRUE(same_image(clipboard_image(), desk->expected_image(viewport(), rows)));
    EXPECT_EQ(toasts(), with_start({}));
    EXPECT_EQ(pills(), std::vector<std::string>{"滚动截图已复制到剪贴板"});
    // The latest screenshot is the same image, as PNG and its Base64.
    auto latest = state().latest_image.get();
    ASSERT_TRUE(latest && latest->png && latest->png_base64);
    EXPECT_EQ(latest->width, layout_.viewport_width);
    EXPECT_EQ(latest->height, rows);
    // PNG is lossless, so decoding must give back the clipboard's pixels exactly.
    auto decoded = core::decode_png(*latest->png);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(same_image(*decoded, clipboard_image()));
    EXPECT_FALSE(latest->png_base64->empty());
    // In the middle of the region while scrolling, then back where the user had it.
    const auto moves = desk->moves();
    // One move into the region and one back. The mouse is not moved again between the steps.
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0], (os::PointerPosition{1920 + 40 + 160, 30 + 120}));
    EXPECT_EQ(desk->pointer(), (os::PointerPosition{5, 7}));
    for (int notches : desk->wheels()) EXPECT_GT(notches, 0);  // always downward
  }
}

// The amount starts at two notches and is adjusted by one after a step, according to how many rows
// that step really moved. Only the first few wheel turns are listed for each page.
TEST_F(ScrollSession, WheelAmountFollowsTheStepSize) {
  // Region 240 rows: below 60 rows a step raises the amount (up to 5), above 144 lowers it.
  struct Case {
    std::uint32_t px_per_notch;
    std::vector<int> first_wheels;
    std::vector<std::string> toasts;
  };
  // Both bounds are exclusive. At 20 rows a notch, two notches give 40, which is below 60 and
  // raises the amount to three; three give exactly 60 and the amount stays. At 80 rows a notch,
  // 160 is above 144 and lowers it to one, whose 80 rows lie in between.
  const std::vector<Case> cases = {
      {5, {2, 3, 4, 5, 5, 5}, with_start({})},   // 10, 15, 20, 25, 25 rows: always small
      {20, {2, 3, 3, 3, 3, 3}, with_start({})},  // 40 rows, then 60: in between
      {80, {2, 1, 1, 1, 1, 1}, with_start({})},  // 160 rows, then 80
      // 260 rows is beyond the shifts the stitcher tries (192): three rejections in a row.
      {130, {2, 2, 2}, with_start({std::string(kUncertainWarning), std::string(kNoScrollWarning)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.px_per_notch);
    PageLayout layout;
    // Long enough that the listed turns stay far from the bottom. Within 80 steps the 5 and 20 row
    // pages do not reach it at all (about 1970 and 4780 rows of the 5760 to scroll), while the 80
    // row page does; both endings are silent.
    layout.page_height = 6000;
    layout.px_per_notch = c.px_per_notch;
    use_page(layout);
    run(viewport());
    auto wheels = desk->wheels();
    // resize() would fill a shorter list with zeros, so the length is made sure of first.
    ASSERT_GE(wheels.size(), c.first_wheels.size());
    wheels.resize(c.first_wheels.size());
    EXPECT_EQ(wheels, c.first_wheels);
    EXPECT_EQ(toasts(), c.toasts);
  }
}

// Two steps without movement are enough to end the loop. What remains is the first frame,
// delivered like an ordinary region screenshot together with a warning.
TEST_F(ScrollSession, AStaticPageEndsAfterTwoStepsAsAPlainRegion) {
  PageLayout layout;
  layout.motion = PageLayout::Motion::Static;
  use_page(layout);
  run(viewport());
  // The second turn is still two notches: a step that moved nothing is not taken for a small step
  // that needs a stronger turn.
  EXPECT_EQ(desk->wheels(), (std::vector<int>{2, 2}));
  EXPECT_EQ(toasts(), with_start({std::string(kNoScrollWarning)}));
  EXPECT_TRUE(
      same_image(clipboard_image(), desk->expected_image(viewport(), layout.viewport_height)));
  EXPECT_EQ(pills(), std::vector<std::string>{"滚动截图已复制到剪贴板"});
}

// When most of the picture changes between two grabs, no shift can be trusted. Three rejections in
// a row end the loop, and since nothing was added to the first frame the no-scroll warning follows
// the uncertain one.
TEST_F(ScrollSession, ContentThatKeepsChangingEndsWithTheUncertainWarning) {
  PageLayout layout;
  layout.animated_top = 20;
  layout.animated_rows = 200;  // most of the viewport plays a video
  use_page(layout);
  // Has to exist before the session runs in order to collect its log lines.
  LogCapture log("qel_lib::scroll_capture");
  run(viewport());
  // The first rejection came on an unsettled frame: the second pass grabs again without a turn.
  EXPECT_EQ(desk->wheels(), (std::vector<int>{2, 2}));
  EXPECT_EQ(toasts(), with_start({std::string(kUncertainWarning), std::string(kNoScrollWarning)}));
  // The first frame alone.
  EXPECT_EQ(clipboard_image().width(), layout.viewport_width);
  // Only the size is compared, as the animated rows have no single right picture.
  EXPECT_EQ(clipboard_image().height(), layout.viewport_height);
  const auto lines = log.lines();
  // Three rejections but two wheel turns: the first turn is judged twice, once unsettled and once
  // after the repeated grab, and the second turn brings the third rejection. Only the start of the
  // line is matched because its details vary.
  EXPECT_EQ(
      std::ranges::count_if(
          lines, [](const std::string& l) { return l.starts_with("uncertain scroll match: "); }),
      3);
  EXPECT_TRUE(std::ranges::count(
      lines,
      std::string("scroll frame did not fully stabilize; matcher will require stronger evidence")));
}

TEST_F(ScrollSession, APageLongerThanTheLimitStopsAtTheLimitWithItsRows) {
  PageLayout layout;
  // At 240 rows a step of 160 would lower the amount to one notch. With this taller region it
  // stays at two, which the step length below relies on.
  layout.viewport_height = 300;
  // The region is clamped to its monitor, so the monitor has to be tall enough for the larger
  // viewport.
  layout.monitor_height = 400;
  // Eighty steps of 160 rows plus the first 300 make 13100 rows, still short of this height, so
  // the end of the page cannot be what stops the loop.
  layout.page_height = 14000;
  layout.px_per_notch = 80;  // 160 rows a step: the limit comes before 80 steps
  use_page(layout);
  run(viewport());
  EXPECT_EQ(toasts(), with_start({std::string(kLimitWarning)}));
  const auto image = clipboard_image();
  EXPECT_LE(image.height(), kScrollMaxHeightRows);
  // The result is short of the limit by less than one step, which shows that the loop went on
  // until the next step had no room.
  EXPECT_GT(image.height(), kScrollMaxHeightRows - 160);
  EXPECT_TRUE(same_image(image, desk->expected_image(viewport(), image.height())));
}

// The step count is the last bound on the loop. Eighty steps of 60 rows plus the first 240 give
// about 5040 of the 8000 rows, and what was gathered is delivered as a normal result.
TEST_F(ScrollSession, EightyStepsEndTheLoopWithoutAWarning) {
  PageLayout layout;
  layout.page_height = 8000;  // 80 steps of 60 rows do not reach the end
  use_page(layout);
  run(viewport());
  EXPECT_EQ(desk->wheels().size(), static_cast<std::size_t>(kMaxScrollSteps));
  EXPECT_EQ(toasts(), with_start({}));
  const auto image = clipboard_image();
  EXPECT_TRUE(same_image(image, desk->expected_image(viewport(), image.height())));
}

TEST_F(ScrollSession, AStopWhileScrollingDeliversWhatWasStitched) {
  PageLayout layout;
  layout.page_height = 5000;
  use_page(layout);
  // The index counts from zero, so the flag is raised during the fourth turn. The callback holds
  // the shared flag itself, the same one that run() hands to the session.
  desk->on_wheel(3, [s = stop] { s->store(true); });
  run(viewport());
  EXPECT_EQ(desk->wheels().size(), 4u);  // the fourth pass notices the stop in its wait
  EXPECT_EQ(toasts(), with_start({std::string(kStoppedInfo)}));
  const auto image = clipboard_image();
  // Taller than the viewport: the steps before the stop are kept, so stopping during the loop
  // finishes early and does not cancel.
  EXPECT_GT(image.height(), layout.viewport_height);
  EXPECT_TRUE(same_image(image, desk->expected_image(viewport(), image.height())));
  EXPECT_EQ(desk->pointer(), (os::PointerPosition{5, 7}));
}

// Until the first frame is there nothing can be delivered, so a failure in this phase gives one
// error toast and leaves the clipboard and the latest screenshot untouched. The toast carries the
// whole chain of causes, the outermost first.
TEST_F(ScrollSession, FailuresWhilePreparingEndWithOneErrorToast) {
  struct Case {
    std::string name;
    ScrollDesk::Failures failures;
    core::RegionRect region;
    std::string toast;
    os::PointerPosition pointer_after;
  };
  // Written out because the table is built before use_page() sets the layout that viewport()
  // reads. It equals the viewport of the default page.
  const core::RegionRect vp{40, 30, 320, 240};
  // The region at x 500 starts beyond the right edge of the default monitor, so nothing is left of
  // it after clamping. It is reported under the pointer step, as that is where the centre of the
  // region is first needed.
  const std::vector<Case> cases = {
      {"no input", {.create = true}, vp, "error 滚动截图失败：无法控制鼠标：no XTest here", {5, 7}},
      {"no move",
       {.pointer_move = true},
       vp,
       "error 滚动截图失败：移动鼠标到选区失败：XTest refused a pointer move",
       {5, 7}},
      {"empty region",
       {},
       {500, 30, 100, 100},
       "error 滚动截图失败：移动鼠标到选区失败：selection is empty or fully outside the captured "
       "image",
       {5, 7}},
      // The pointer was moved already: it goes back.
      {"no first frame",
       {.grab_fails_from = 0},
       vp,
       "error 滚动截图失败：截取首帧失败：截取滚动帧失败：the monitor went away",
       {5, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_page({});
    desk->set_failures(c.failures);
    run(c.region);
    EXPECT_EQ(toasts(), with_start({c.toast}));
    EXPECT_TRUE(desk->wheels().empty());
    EXPECT_EQ(clipboard->set_count(), 0);
    EXPECT_FALSE(state().latest_image.get().has_value());
    EXPECT_EQ(desk->pointer(), c.pointer_after);
  }
}

// Before the first frame a stop is a cancellation with an error toast, unlike a stop during the
// loop, which still delivers an image. The two halves stop before and after the pointer was moved.
TEST_F(ScrollSession, AStopBeforeScrollingCancelsAndPutsThePointerBack) {
  // Before anything moved: not even the input controller is made.
  use_page({});
  stop->store(true);
  run(viewport());
  EXPECT_EQ(toasts(), with_start({"error 滚动截图失败：已取消"}));
  // The stop is checked before the input controller is created, so a session cancelled this early
  // has nothing to undo.
  EXPECT_EQ(desk->injectors(), 0);

  // During the wait after the pointer went into the region.
  use_page({});
  // Replaces the sleep that use_page() installed, so it has to advance the clock itself. The stop
  // is raised by the first sleep after the pointer moved, which places it in the wait between that
  // move and the scrolling.
  deps.sleep = [d = desk, s = stop](std::chrono::milliseconds ms) {
    d->advance(ms);
    if (!d->moves().empty()) s->store(true);
  };
  run(viewport());
  EXPECT_EQ(toasts(), with_start({"error 滚动截图失败：已取消"}));
  EXPECT_TRUE(desk->wheels().empty());
  EXPECT_EQ(desk->pointer(), (os::PointerPosition{5, 7}));
}

// Once the first frame exists, an error ends the scrolling but not the session: the rows joined so
// far are delivered and the pointer goes back. A refused wheel or a failed grab is only logged,
// while a frame of another size is also told to the user.
TEST_F(ScrollSession, LoopFailuresEndTheScrollingAndDeliverTheRowsSoFar) {
  struct Case {
    std::string name;
    ScrollDesk::Failures failures;
    std::vector<std::string> toasts;
    std::string log_line;
  };
  // The grabs fail from a later number than the wheel turns because one step takes several grabs
  // while it waits for the page to settle. Both numbers leave room for at least one accepted step
  // before the failure.
  const std::vector<Case> cases = {
      {"wheel refused",
       {.wheel_call = 3},
       with_start({}),
       "scroll injection failed: XTest refused a wheel event"},
      {"grab fails",
       {.grab_fails_from = 9},
       with_start({}),
       "capture scroll frame failed: 截取滚动帧失败：the monitor went away"},
      // A frame of another size (the monitor's resolution changed) keeps what was stitched.
      {"frame size changes",
       {.grab_shrinks_from = 9},
       with_start({"warn 无法继续拼接：frame dimensions do not match the first "
                   "frame，已保留此前拼接的部分"}),
       "stitch failed: frame dimensions do not match the first frame; keeping the rows accepted "
       "so far"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageLayout layout;
    layout.page_height = 5000;
    use_page(layout);
    desk->set_failures(c.failures);
    LogCapture log("qel_lib::scroll_capture");
    run(viewport());
    EXPECT_EQ(toasts(), c.toasts);
    const auto image = clipboard_image();
    // More than the first frame and less than the page: the failure came during the loop, and the
    // rows before it were kept.
    EXPECT_GT(image.height(), layout.viewport_height);
    EXPECT_LT(image.height(), layout.page_height);
    EXPECT_TRUE(same_image(image, desk->expected_image(viewport(), image.height())));
    EXPECT_TRUE(std::ranges::count(log.lines(), c.log_line)) << c.log_line;
    EXPECT_EQ(desk->pointer(), (os::PointerPosition{5, 7}));
  }
}

// A pointer that cannot be read does not prevent the capture. There is then no position to return
// to, so the move into the region stays the only one.
TEST_F(ScrollSession, AnUnreadablePointerLeavesItInTheRegion) {
  use_page({});
  desk->set_failures({.pointer_read = true});
  run(viewport());
  EXPECT_EQ(toasts(), with_start({}));
  EXPECT_EQ(desk->moves().size(), 1u);
  EXPECT_EQ(desk->pointer(), (os::PointerPosition{1920 + 40 + 160, 30 + 120}));
}

TEST_F(ScrollSession, AClipboardFailureWarnsAndTheLatestScreenshotStaysReplaced) {
  use_page({});
  // Set after use_page(), which creates a new clipboard.
  clipboard->set_outcome(os::FakeClipboard::Outcome::Fail);
  run(viewport());
  const auto t = toasts();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[1].starts_with("warn 复制到剪贴板失败：clipboard set_image failed")) << t[1];
  // The pill announces a copy, so it must not appear when the copy failed.
  EXPECT_TRUE(pills().empty());
  auto latest = state().latest_image.get();
  ASSERT_TRUE(latest);
  // The image is still complete and remains available as the latest screenshot, even though the
  // clipboard refused it.
  EXPECT_EQ(latest->height, layout_.page_height);
}

// Scrolling OCR shares the scrolling and stitching with the screenshot mode and differs in the
// delivery: the long image goes to the recogniser, and its lines, joined by line breaks, go to the
// clipboard and the result window.
TEST_F(ScrollSession, ScrollingOcrRecognisesTheLongImageAndDeliversItsLines) {
  struct Case {
    std::string name;
    std::expected<std::vector<std::string>, std::string> answer;
    bool notice;
    OcrEnginePreference preference;
    std::vector<std::string> toasts;  // after the start toast
    // Empty when nothing may be delivered, either because no text was found or because the engine
    // failed.
    std::optional<std::string> text;  // on the clipboard and in the result window
  };
  const std::string done = "info 滚动截图完成，正在识别文字…";
  const std::string notice = "info " + std::string(kModelNoticeText);
  const std::vector<Case> cases = {
      {"lines",
       std::vector<std::string>{"第一行", "second", "第三行"},
       false,
       OcrEnginePreference::Glint,
       {done},
       "第一行\nsecond\n第三行"},
      {"first use",
       std::vector<std::string>{"a"},
       true,
       OcrEnginePreference::Auto,
       {done, notice},
       "a"},
      {"no text",
       std::vector<std::string>{},
       false,
       OcrEnginePreference::Native,
       {done, "info 未识别到文字"},
       std::nullopt},
      {"engine fails",
       std::unexpected(std::string("ocr failed: models missing")),
       false,
       OcrEnginePreference::Auto,
       {done, "error 滚动截图失败：ocr failed: models missing"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_page({});
    ocr_answer = c.answer;
    model_notice = c.notice;
    set_settings([&](Settings& s) { s.ocr_engine = c.preference; });
    run(viewport(), CaptureMode::ScrollOcr);
    auto want = c.toasts;
    want.insert(want.begin(), std::string(kStartToast));
    EXPECT_EQ(toasts(), want);
    // The recorded preference survives from one row to the next, so neighbouring rows use
    // different ones; a call left out would show up here as the previous row's value.
    EXPECT_EQ(recognised_with, c.preference);
    // The recogniser got the whole page.
    auto decoded = core::decode_png(recognised_png);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(same_image(*decoded, desk->expected_image(viewport(), layout_.page_height)));
    // The stitched image is only the input of the recognition in this mode and does not become the
    // latest screenshot.
    EXPECT_FALSE(state().latest_image.get().has_value());
    if (c.text) {
      EXPECT_EQ(clipboard->text(), *c.text);
      // The result window may start a little after the pump in run(), so its event is waited for
      // before the number of windows is checked.
      ASSERT_TRUE(wait_for([&] { return !shell->events_named("result-init").empty(); }));
      const auto results = shell->events_named("result-init");
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].payload, (nlohmann::json{{"text", *c.text}, {"pasted", false}}));
    } else {
      EXPECT_EQ(clipboard->set_count(), 0);
      EXPECT_TRUE(shell->events_named("result-init").empty());
    }
  }
}

// These tests go through the starting function, which creates the stop flag and registers it in
// the shared state, whereas ScrollSession calls the session directly with a flag of its own.
class ScrollStart : public ScrollSession {};

TEST_F(ScrollStart, OneSessionAtATimeAndTheRegistrationEndsWithIt) {
  use_page({});
  std::function<void()> parked;
  // Keeps the worker's job instead of running it, so the test can look at the state while a
  // session is registered but has not begun. Reporting success makes the starter treat the thread
  // as running.
  deps.start_thread = [&](std::function<void()> work) -> Result<void> {
    parked = std::move(work);
    return {};
  };
  ASSERT_TRUE(
      start_scroll_session_with(app, monitor(), viewport(), CaptureMode::ScrollScreenshot, deps));
  const StopFlag registered = state().scroll_stop.get();
  ASSERT_TRUE(registered);
  EXPECT_FALSE(registered->load());
  // A second request is refused and leaves the first alone.
  auto again = start_scroll_session_with(app, monitor(), viewport(), CaptureMode::ScrollOcr, deps);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "已有滚动截图正在进行");
  // Compares the pointers, not the values: the very same flag must still be registered, or a later
  // stop would not reach the first session.
  EXPECT_EQ(state().scroll_stop.get(), registered);
  // The worker's last step clears its own flag.
  std::thread(parked).join();
  // The pill is shown by the main thread, so it appears only once that thread's queued work has
  // run.
  shell->pump();
  EXPECT_FALSE(state().scroll_stop.get());
  EXPECT_EQ(pills(), std::vector<std::string>{"滚动截图已复制到剪贴板"});
}

TEST_F(ScrollStart, AStoppedSessionClearsItsRegistrationSoANewOneCanStart) {
  use_page({});
  std::function<void()> parked;
  deps.start_thread = [&](std::function<void()> work) -> Result<void> {
    parked = std::move(work);
    return {};
  };
  ASSERT_TRUE(
      start_scroll_session_with(app, monitor(), viewport(), CaptureMode::ScrollScreenshot, deps));
  // The registered flag is the one the worker polls, so raising it through the shared state
  // cancels the session before its first wheel turn.
  state().scroll_stop.get()->store(true);  // start_capture within the first 320 ms
  std::thread(parked).join();
  EXPECT_EQ(toasts(), with_start({"error 滚动截图失败：已取消"}));
  EXPECT_TRUE(desk->wheels().empty());
  EXPECT_FALSE(state().scroll_stop.get());
  // This job is only parked and never run; being accepted is enough to show that the cancelled
  // session left no registration behind.
  EXPECT_TRUE(
      start_scroll_session_with(app, monitor(), viewport(), CaptureMode::ScrollScreenshot, deps));
}

// The flag is registered for a worker that then does not exist to clear it, so the starter has to
// take it back itself; otherwise later requests would be refused as already running. No start
// toast appears, as the session never ran.
TEST_F(ScrollStart, AWorkerThatCannotStartLeavesNothingRegistered) {
  use_page({});
  deps.start_thread = [](std::function<void()>) -> Result<void> {
    return fail("Resource temporarily unavailable");
  };
  auto started =
      start_scroll_session_with(app, monitor(), viewport(), CaptureMode::ScrollScreenshot, deps);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "无法启动滚动截图线程：Resource temporarily unavailable");
  EXPECT_FALSE(state().scroll_stop.get());
  EXPECT_EQ(toasts(), std::vector<std::string>{
                          "error 滚动截图失败：无法启动滚动截图线程：Resource temporarily "
                          "unavailable"});
  // The next request starts normally.
  deps.start_thread = [](std::function<void()>) -> Result<void> { return {}; };
  // The thread function reports success without running the job, which is enough because only the
  // acceptance is tested.
  EXPECT_TRUE(
      start_scroll_session_with(app, monitor(), viewport(), CaptureMode::ScrollScreenshot, deps));
}

TEST_F(ScrollStart, AnEndingSessionLeavesANewerRegistrationAlone) {
  use_page({});
  std::function<void()> parked;
  deps.start_thread = [&](std::function<void()> work) -> Result<void> {
    parked = std::move(work);
    return {};
  };
  ASSERT_TRUE(
      start_scroll_session_with(app, monitor(), viewport(), CaptureMode::ScrollScreenshot, deps));
  // Put in by hand, since the starter would refuse a second session while the first is registered.
  auto newer = std::make_shared<std::atomic<bool>>(false);
  state().scroll_stop.set(newer);
  std::thread(parked).join();
  // An ending worker clears the registration only if it is still its own flag. Clearing it
  // unconditionally would leave the newer session without a way to be stopped.
  EXPECT_EQ(state().scroll_stop.get(), newer);
}

TEST(ScrollGeometry, TheRegionIsClampedToItsMonitorBeforeItsCentreIsTaken) {
  MonitorCapture c;
  c.x = 1920;
  c.y = 0;
  c.frame = std::make_shared<const core::RgbaImage>(core::RgbaImage::filled(1920, 1080, 0, 0, 0));
  constexpr auto kMaxU = std::numeric_limits<std::uint32_t>::max();
  constexpr auto kMinI = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMaxI = std::numeric_limits<std::int32_t>::max();
  struct Case {
    core::RegionRect region;
    std::optional<os::ScreenArea> area;
    os::PointerPosition centre;
  };
  // Clamping is done on the monitor, then its position is added. For x 10 with the largest width,
  // columns 10 to 1920 remain, so the area starts at 1930 with width 1910 and its centre is 1930 +
  // 955 = 2885. A 1x1 area halves to zero and is its own centre. Column 1920 is one past the last,
  // so a region starting there is empty.
  const std::vector<Case> cases = {
      {{100, 200, 600, 500}, os::ScreenArea{2020, 200, 600, 500}, {2320, 450}},
      // A width that overflows 32-bit sums is cut to the monitor first.
      {{10, 20, kMaxU, 50}, os::ScreenArea{1930, 20, 1910, 50}, {2885, 45}},
      {{kMinI, kMinI, kMaxU, kMaxU}, os::ScreenArea{1920, 0, 1920, 1080}, {2880, 540}},
      {{-50, -50, 100, 100}, os::ScreenArea{1920, 0, 50, 50}, {1945, 25}},
      {{1919, 1079, 9, 9}, os::ScreenArea{3839, 1079, 1, 1}, {3839, 1079}},
      {{1920, 0, 10, 10}, std::nullopt, {}},
      {{kMaxI, kMaxI, kMaxU, kMaxU}, std::nullopt, {}},
      {{0, 0, 0, 10}, std::nullopt, {}},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(std::to_string(c2.region.x) + "," + std::to_string(c2.region.y) + " " +
                 std::to_string(c2.region.w) + "x" + std::to_string(c2.region.h));
    const auto area = region_screen_area(c, c2.region);
    EXPECT_EQ(area, c2.area);
    // The centre exists only for a region that has an area; the rows without one leave it at its
    // default.
    if (area) {
      EXPECT_EQ(area_centre(*area), c2.centre);
    }
  }
  // No frame, no region.
  EXPECT_FALSE(region_screen_area(MonitorCapture{}, {0, 0, 10, 10}));
}

// A long wait is cut into slices of 25 ms and the flag is looked at between them, so a stop takes
// effect quickly without any signalling between threads.
TEST(ScrollWaits, AStopIsNoticedWithinOneSlice) {
  std::atomic<bool> stop{false};
  std::vector<std::chrono::milliseconds> slept;
  ScrollSessionDeps deps;
  deps.sleep = [&](std::chrono::milliseconds d) {
    slept.push_back(d);
    if (slept.size() == 3) stop.store(true);
  };
  EXPECT_EQ(wait_unless_stopped(320ms, stop, deps), WaitOutcome::Stopped);
  // The stop comes in the third slice, so 75 of the 320 ms are slept and the rest is skipped.
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{25ms, 25ms, 25ms}));
  stop.store(false);
  slept.clear();
  deps.sleep = [&](std::chrono::milliseconds d) { slept.push_back(d); };
  EXPECT_EQ(wait_unless_stopped(90ms, stop, deps), WaitOutcome::Elapsed);
  // The last slice is shortened to what remains, 90 - 3 x 25 = 15 ms, so the total is exact.
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{25ms, 25ms, 25ms, 15ms}));
  // A stop during the last slice still counts.
  slept.clear();
  deps.sleep = [&](std::chrono::milliseconds d) {
    slept.push_back(d);
    if (slept.size() == 4) stop.store(true);
  };
  EXPECT_EQ(wait_unless_stopped(90ms, stop, deps), WaitOutcome::Stopped);
}

// The session's own wheel turns and pointer moves reach the global mouse listener like the
// user's; they must never complete a gesture (nor count towards one).
TEST(ScrollGestures, TheSessionsWheelTurnsAndMovesCompleteNoGesture) {
  MouseListenerState state;
  // All gestures are switched on, so an event that could complete one would do so here.
  const auto on = [](CaptureMode) { return GestureSwitch::On; };
  auto t = std::chrono::steady_clock::now();
  using K = os::MouseEvent::Kind;
  // Each event comes 10 ms after the one before it, close enough for presses to count as one
  // sequence.
  auto feed = [&](os::MouseEvent e) {
    t += 10ms;
    return count_gesture_event(state, e, t, on);
  };
  os::MouseEvent wheel{.kind = K::Wheel, .wheel_notches = 1};
  os::MouseEvent move{.kind = K::Move, .x_px = 2120, .y_px = 150};
  os::MouseEvent right{.kind = K::Press, .button = os::MouseButton::Right, .x_px = 0, .y_px = 0};
  // A whole session's worth: a move into the region, 80 steps of up to five notches, a move back.
  EXPECT_FALSE(feed(move));
  for (int i = 0; i < 80 * 5; ++i) EXPECT_FALSE(feed(wheel));
  // The counters have to stay at zero, not just below three: a leftover count would let the user's
  // next presses complete a gesture too early.
  EXPECT_EQ(state.right.count, 0);
  EXPECT_EQ(state.left.count, 0);
  // Wheel turns between the user's own presses neither count nor break the sequence.
  EXPECT_FALSE(feed(right));
  EXPECT_FALSE(feed(wheel));
  EXPECT_FALSE(feed(right));
  EXPECT_FALSE(feed(wheel));
  // The third right press completes the gesture although wheel turns came between the presses, so
  // scrolling does not reset the count either.
  EXPECT_EQ(feed(right), CaptureMode::ScrollScreenshot);
}

}  // namespace
}  // namespace qel::app::testing
