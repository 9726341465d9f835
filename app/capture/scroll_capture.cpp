/*
 * Turns the wheel over a selected screen region, stitches the captured frames into one tall image,
 * and delivers it as a screenshot or as recognised text. Starting a session puts a stop flag into
 * the shared scroll_stop slot, which admits one session at a time, and hands the work to a
 * detached thread. That thread prepares the pointer, takes a first settled frame, then repeats
 * wheel, wait, capture and push until something ends the loop. A stop before the first frame is
 * ready ends with a failure toast, while a later one still delivers the rows gathered. Once the
 * thread runs, its outcome reaches the user through toasts and the delivery itself.
 */
#include "app/capture/scroll_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "app/capture/base64.hpp"
#include "app/core/app_state.hpp"
#include "app/core/delivery.hpp"
#include "app/core/diag.hpp"
#include "app/core/fatal.hpp"
#include "app/core/result_window.hpp"
#include "app/core/services.hpp"
#include "app/core/toasts.hpp"
#include "app/ocr/ocr.hpp"
#include "app/ocr/ocr_job.hpp"
#include "qel/core/log.hpp"
#include "qel/core/png.hpp"
#include "qel/core/scroll.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> logger() { return qel::log::target("qel_lib::scroll_capture"); }

void diag(std::string_view message) { write_diag("scroll", message); }

const char* text_of(bool value) { return value ? "true" : "false"; }

// The one failure toast of a session.
void fail_session(const AppHandle& app, std::string_view reason) {
  show_toast(app, ToastLevel::Error, std::string("滚动截图失败：").append(reason));
}

// Puts the pointer back where the session found it, once it has been moved into the region:
// at the ending, and on every earlier exit after the move.
class PointerReturn {
 public:
  // The injector is held by reference and must outlive this object. If the saved position is
  // empty, put_back moves nothing.
  PointerReturn(os::InputInjector& injector, std::optional<os::PointerPosition> saved)
      : injector_(injector), saved_(saved) {}
  // A copy would carry its own armed flag and move the pointer a second time.
  PointerReturn(const PointerReturn&) = delete;
  PointerReturn& operator=(const PointerReturn&) = delete;
  ~PointerReturn() { put_back(); }

  void moved() { armed_ = true; }
  // A failure is ignored: the session has nothing better to do with the pointer.
  void put_back() {
    if (armed_ && saved_) (void)injector_.move_pointer(saved_->x_px, saved_->y_px);
    // Disarming makes a second call harmless: after the explicit call at the ending, the
    // destructor must not pull the pointer away from wherever the user has moved it during
    // delivery.
    armed_ = false;
  }

 private:
  os::InputInjector& injector_;
  std::optional<os::PointerPosition> saved_;
  bool armed_ = false;
};

// Called by the worker when its session is over, and by the starter when no worker could be
// started. With no application state there is no slot to clear.
void clear_registration(const AppHandle& app, const StopFlag& flag) {
  AppState* state = try_app_state(app);
  if (!state) return;
  // Only this session's own flag: a newer session's registration stays.
  state->scroll_stop.with([&](StopFlag& slot) {
    if (slot == flag) slot.reset();
  });
}

// The image is stored as the latest screenshot before the clipboard is tried, so a failed copy
// costs only the clipboard content and shows a warning. A failed encoding ends the session with
// nothing stored.
void deliver_screenshot(const AppHandle& app, core::RgbaImage image) {
  auto png = core::encode_png(image);
  if (!png) return fail_session(app, png.error());
  auto png_bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*png));
  auto png_base64 = std::make_shared<const std::string>(base64_encode(*png_bytes));
  // The size is read before take_pixels moves the pixels out of the image.
  const std::uint32_t width = image.width();
  const std::uint32_t height = image.height();
  app_state(app).latest_image.set(LatestScreenshot{png_bytes, png_base64, width, height});
  const std::vector<std::uint8_t> pixels = std::move(image).take_pixels();
  if (auto copied = copy_image_to_clipboard(app, pixels, width, height); !copied) {
    show_toast(app, ToastLevel::Warn, "复制到剪贴板失败：" + copied.error().chain());
    return;
  }
  show_toast_pill(app, "滚动截图已复制到剪贴板");
}

// Leaves the latest screenshot untouched: in this mode only text is delivered. Finding no text is
// reported as information, not as a failure, and leaves the clipboard alone.
void deliver_recognised_text(const AppHandle& app, const core::RgbaImage& image,
                             const ScrollSessionDeps& deps) {
  // Read once by the recogniser: the fast encoding.
  auto png = core::encode_png(image, core::PngEffort::Fast);
  if (!png) return fail_session(app, png.error());
  show_toast(app, ToastLevel::Info, "滚动截图完成，正在识别文字…");
  AppState& state = app_state(app);
  const OcrEnginePreference preference =
      state.settings.with([](const Settings& s) { return s.ocr_engine; });
  const std::filesystem::path models_dir = state.models_dir;
  // The notice hook may be left unset, so it is tested before the call. The recognize hook is
  // called without such a test and has to be set.
  if (deps.needs_model_notice && deps.needs_model_notice(preference, models_dir)) {
    show_toast(app, ToastLevel::Info, kModelNoticeText);
  }
  auto lines = deps.recognize(*png, preference, models_dir);
  if (!lines) return fail_session(app, lines.error());
  if (lines->empty()) {
    show_toast(app, ToastLevel::Info, "未识别到文字");
    return;
  }
  // Newlines go between lines only: "a" and "b" become "a\nb", with none at the end.
  std::string text;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    if (i > 0) text += '\n';
    text += (*lines)[i];
  }
  (void)deliver_text(app, text, Delivery::ClipboardOnly);
  // The text is moved away here, so this has to come after deliver_text has used it.
  show_result_window(app, std::move(text), false);
}

// The registration is cleared here rather than inside run_scroll_session, which has many early
// returns; this way each of them frees the slot for the next session.
void scroll_session_thread(const AppHandle& app, const MonitorCapture& capture,
                           core::RegionRect region, CaptureMode mode, const StopFlag& stop,
                           const ScrollSessionDeps& deps) {
  guarded("scroll capture", [&] { run_scroll_session(app, capture, region, mode, stop, deps); });
  clear_registration(app, stop);
}

}  // namespace

ScrollSessionDeps default_scroll_deps() {
  ScrollSessionDeps deps;
  deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  deps.recognize = [](const std::vector<std::uint8_t>& png, OcrEnginePreference preference,
                      const std::filesystem::path& models_dir) {
    return recognize_text(png, preference, models_dir);
  };
  deps.needs_model_notice = needs_model_notice;
  // std::thread throws std::system_error when the system cannot create a thread. Turning that into
  // a Result lets the starter take its flag out of the slot again.
  deps.start_thread = [](std::function<void()> work) -> Result<void> {
    try {
      std::thread(std::move(work)).detach();
      return {};
    } catch (const std::system_error& e) {
      return fail(e.what());
    }
  };
  return deps;
}

Result<void> start_scroll_session(const AppHandle& app, MonitorCapture capture,
                                  core::RegionRect region, CaptureMode mode) {
  return start_scroll_session_with(app, std::move(capture), region, mode, default_scroll_deps());
}

// Returns as soon as the worker is started, so success says nothing about the scrolling itself.
// Other modes are refused before the slot is touched.
Result<void> start_scroll_session_with(const AppHandle& app, MonitorCapture capture,
                                       core::RegionRect region, CaptureMode mode,
                                       ScrollSessionDeps deps) {
  if (mode != CaptureMode::ScrollScreenshot && mode != CaptureMode::ScrollOcr) {
    return fail("internal error: not a scrolling mode");
  }
  AppState& state = app_state(app);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The slot is tested and filled within one access. A slot already taken belongs to a running
  // session and is left as it is.
  const bool registered = state.scroll_stop.with([&](StopFlag& slot) {
    if (slot) return false;
    slot = flag;
    return true;
  });
  if (!registered) return fail("已有滚动截图正在进行");

  // Copied out first because deps itself is moved into the closure passed to this very function.
  auto start_thread = deps.start_thread;
  // The closure owns copies of all it uses, since the detached thread outlives this call. Sharing
  // the flag keeps it valid for the worker even after the slot is reset.
  auto started =
      start_thread([app, capture = std::move(capture), region, mode, flag, deps = std::move(deps)] {
        scroll_session_thread(app, capture, region, mode, flag, deps);
      });
  if (!started) {
    // Left registered, the flag would make every later capture request a stop request.
    clear_registration(app, flag);
    logger()->warn("scrolling capture worker not started: {}", started.error().chain());
    const std::string reason = "无法启动滚动截图线程：" + started.error().message();
    fail_session(app, reason);
    return fail(reason);
  }
  return {};
}

// Sleeps in slices so that a stop is noticed within about one slice. With a total of 250 ms and
// slices of 100 ms it sleeps 100, 100 and 50, looking at the flag before each. A total of zero
// does not sleep and only reports the flag.
WaitOutcome wait_unless_stopped(std::chrono::milliseconds total, const std::atomic<bool>& stop,
                                const ScrollSessionDeps& deps) {
  // At least 1 ms: with a slice of zero, remaining would never shrink and the loop would not end.
  const auto slice_limit = std::max(deps.timings.stop_check_slice, 1ms);
  auto remaining = total;
  while (remaining > 0ms) {
    if (stop.load(std::memory_order_relaxed)) return WaitOutcome::Stopped;
    const auto slice = std::min(remaining, slice_limit);
    deps.sleep(slice);
    remaining -= slice;
  }
  // Catches a stop that arrived during the last slice.
  return stop.load(std::memory_order_relaxed) ? WaitOutcome::Stopped : WaitOutcome::Elapsed;
}

// Converts a region relative to the monitor's frame into screen coordinates. On a monitor whose
// left edge is at 1920, a clamped x of 100 becomes 2020. The frozen frame serves only for its
// size; without one, or with nothing left after clamping, there is no area.
std::optional<os::ScreenArea> region_screen_area(const MonitorCapture& capture,
                                                 core::RegionRect region) {
  if (!capture.frame) return std::nullopt;
  const auto clamped = core::clamp_region(region, capture.frame->width(), capture.frame->height());
  if (!clamped) return std::nullopt;
  // Added in 64 bits, so the sum cannot overflow before it is compared with the 32-bit limit.
  const std::int64_t x = std::int64_t{capture.x} + clamped->x;
  const std::int64_t y = std::int64_t{capture.y} + clamped->y;
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (x > kMax || y > kMax) return std::nullopt;  // beyond any screen
  return os::ScreenArea{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), clamped->w,
                        clamped->h};
}

// Halves round down: x 100 with width 301 gives 250. The sum is made in 64 bits and clamped,
// because an area near the upper limit could have a centre beyond int.
os::PointerPosition area_centre(const os::ScreenArea& area) {
  const std::int64_t x = std::int64_t{area.x} + area.width / 2;
  const std::int64_t y = std::int64_t{area.y} + area.height / 2;
  constexpr std::int64_t kMin = std::numeric_limits<int>::min();
  constexpr std::int64_t kMax = std::numeric_limits<int>::max();
  return os::PointerPosition{static_cast<int>(std::clamp(x, kMin, kMax)),
                             static_cast<int>(std::clamp(y, kMin, kMax))};
}

std::expected<core::RgbaImage, std::string> capture_region_frame(os::ScreenCapture* screen,
                                                                 const MonitorCapture& capture,
                                                                 core::RegionRect region) {
  // Only the region is read from the screen: the same pixels as the monitor's grab cut to the
  // region, without reading and copying the rest of the monitor at every poll.
  const auto area = region_screen_area(capture, region);
  // The empty-selection message also stands for a missing frame and for an area beyond the 32-bit
  // range.
  if (!area) return std::unexpected(core::to_string(core::CropError::empty_selection()));
  if (!screen)
    return std::unexpected(std::string("截取滚动帧失败：screen capture is not available"));
  auto grabbed = screen->capture(*area);
  if (!grabbed) return std::unexpected("截取滚动帧失败：" + grabbed.error().chain());
  return std::move(*grabbed);
}

// Captures until two frames in a row differ by no more than kSettledDifference, and returns the
// newer one. Content that never settles is not an error: after kSettlePolls comparisons the last
// frame comes back with stable false. A stop or a failed capture is an error.
std::expected<SettledFrame, std::string> capture_stable_frame(os::ScreenCapture* screen,
                                                              const MonitorCapture& capture,
                                                              core::RegionRect region,
                                                              const std::atomic<bool>& stop,
                                                              const ScrollSessionDeps& deps) {
  auto previous = capture_region_frame(screen, capture, region);
  if (!previous) return std::unexpected(previous.error());
  for (int poll = 0; poll < kSettlePolls; ++poll) {
    if (wait_unless_stopped(deps.timings.settle_poll, stop, deps) == WaitOutcome::Stopped) {
      return std::unexpected(std::string("已取消"));
    }
    auto current = capture_region_frame(screen, capture, region);
    if (!current) return std::unexpected(current.error());
    if (core::frame_difference(*previous, *current) <= kSettledDifference) {
      return SettledFrame{std::move(*current), true};
    }
    // Each frame is compared with the one just before it, not with the first, so content that
    // moved and then came to rest still counts as settled.
    previous = std::move(current);
  }
  return SettledFrame{std::move(*previous), false};
}

// The stop flag must not be null. Until the stitcher exists, each failure or stop returns through
// fail_session with nothing delivered. From then on the loop only breaks, so control reaches the
// ending and the accepted rows are delivered.
void run_scroll_session(const AppHandle& app, const MonitorCapture& capture,
                        core::RegionRect region, CaptureMode mode, const StopFlag& stop,
                        const ScrollSessionDeps& deps) {
  const ScrollTimings& t = deps.timings;
  const std::atomic<bool>& stopped = *stop;
  auto log = logger();

  // Preparing.
  show_toast(app, ToastLevel::Info, "正在自动滚动截图；再按截图/OCR快捷键可停止");
  if (wait_unless_stopped(t.before_start, stopped, deps) == WaitOutcome::Stopped) {
    return fail_session(app, "已取消");
  }
  const Services& s = services(app);
  if (!s.input) return fail_session(app, "无法控制鼠标：synthetic input is not available");
  auto injector = s.input->create_injector();
  if (!injector) return fail_session(app, "无法控制鼠标：" + injector.error().message());
  std::optional<os::PointerPosition> saved_pointer;
  // A failed query does not stop the session; the pointer is then simply not put back.
  if (auto at = (*injector)->pointer_position()) saved_pointer = *at;
  // Declared after the injector, so it is destroyed first and can still use it.
  PointerReturn pointer(**injector, saved_pointer);

  // The centre of the clamped region: the page's numbers never reach the pointer unbounded.
  const auto area = region_screen_area(capture, region);
  if (!area) {
    return fail_session(
        app, "移动鼠标到选区失败：" + core::to_string(core::CropError::empty_selection()));
  }
  const os::PointerPosition centre = area_centre(*area);
  if (auto moved = (*injector)->move_pointer(centre.x_px, centre.y_px); !moved) {
    return fail_session(app, "移动鼠标到选区失败：" + moved.error().message());
  }
  // Armed only once the move has succeeded; before that there is nothing to undo.
  pointer.moved();
  if (wait_unless_stopped(t.after_pointer_move, stopped, deps) == WaitOutcome::Stopped) {
    return fail_session(app, "已取消");
  }
  os::ScreenCapture* screen = s.screen_capture.get();
  auto first = capture_stable_frame(screen, capture, region, stopped, deps);
  if (!first) return fail_session(app, "截取首帧失败：" + first.error());
  auto stitcher = core::stitcher_new(std::move(first->image), kScrollMaxHeightRows);
  if (!stitcher) return fail_session(app, core::to_string(stitcher.error()));

  // Scrolling.
  int amount = kWheelNotchesStart;
  int steps = 0;
  bool skip_wheel = false;
  // Only an appended frame resets this flag. No movement, a rejected match and no movement again
  // therefore also end the loop.
  bool no_movement_seen = false;
  int rejected = 0;
  bool uncertain_stopped = false;
  bool limit_reached = false;
  std::optional<std::string> stitch_error;
  // Each pass turns the wheel, waits for the content to settle and offers the frame to the
  // stitcher. The step limit ends the loop on pages that keep growing.
  while (steps < kMaxScrollSteps && !stopped.load(std::memory_order_relaxed)) {
    if (!skip_wheel) {
      // Positive notches turn the wheel downward: the content moves up.
      if (auto turned = (*injector)->wheel(amount); !turned) {
        log->warn("scroll injection failed: {}", turned.error().message());
        break;
      }
    }
    // Counted even when the wheel was not turned, so repeated looks at the same position use up
    // the limit too.
    ++steps;
    if (wait_unless_stopped(t.after_wheel, stopped, deps) == WaitOutcome::Stopped) break;
    auto frame = capture_stable_frame(screen, capture, region, stopped, deps);
    if (!frame) {
      log->warn("capture scroll frame failed: {}", frame.error());
      break;
    }
    const bool stable = frame->stable;
    if (!stable) {
      log->warn("scroll frame did not fully stabilize; matcher will require stronger evidence");
    }
    // Read before the image is moved into the stitcher; the wheel adjustment below needs it.
    const std::uint64_t h = frame->image.height();
    auto outcome = core::stitcher_push_frame(*stitcher, std::move(frame->image));
    if (!outcome) {
      // The rows accepted so far are sound: keep and deliver them.
      stitch_error = core::to_string(outcome.error());
      log->warn("stitch failed: {}; keeping the rows accepted so far", *stitch_error);
      break;
    }
    if (const auto* a = outcome->get_if<core::PushOutcome::Appended>()) {
      diag(fmt::format("advance dy={} score={:.2f} confidence={:.2f} stable={}", a->dy, a->score,
                       a->margin, text_of(stable)));
      rejected = 0;
      // Keeps the advance between a quarter and three fifths of the frame. With 800 rows, a dy of
      // 150 (below 200) adds a notch, 500 (above 480) removes one, and 300 changes nothing. A
      // larger advance leaves fewer rows shared by neighbouring frames: at 500, only 300 of 800.
      if (a->dy < h / 4) {
        amount = std::min(amount + 1, kWheelNotchesMax);
      } else if (a->dy > 3 * h / 5) {
        amount = std::max(amount - 1, kWheelNotchesMin);
      }
      skip_wheel = false;
      no_movement_seen = false;
    } else if (outcome->is<core::PushOutcome::NoMovement>()) {
      rejected = 0;
      skip_wheel = false;
      // The first time without movement gets another turn of the wheel; the second is taken as the
      // end of the content.
      if (no_movement_seen) break;
      no_movement_seen = true;
    } else if (const auto* r = outcome->get_if<core::PushOutcome::Rejected>()) {
      ++rejected;
      log->warn("uncertain scroll match: dy={} score={:.2f} confidence={:.2f} round={}", r->dy,
                r->score, r->margin, rejected);
      diag(fmt::format("uncertain dy={} score={:.2f} confidence={:.2f} round={} stable={}", r->dy,
                       r->score, r->margin, rejected, text_of(stable)));
      // Only consecutive rejections count, since the other outcomes that continue the loop set the
      // counter back to zero.
      if (rejected >= kRejectedInARowToStop) {
        uncertain_stopped = true;
        break;
      }
      // After a first rejection of an unsettled frame, the next pass looks again without turning
      // the wheel, as the content may still have been moving. A settled frame or a second
      // rejection turns it again, so the loop does not stay in place.
      skip_wheel = rejected == 1 && !stable;
    } else {
      // Whatever outcome is left is treated as the height limit.
      limit_reached = true;
      break;
    }
  }

  // Ending.
  pointer.put_back();
  // The flag is read again rather than noted at each break, as a stop can end the loop from a
  // wait, from a capture or from the loop condition.
  const bool cancelled = stopped.load(std::memory_order_relaxed);
  // Has to be read before the stitcher is moved into stitcher_finish.
  const std::uint32_t appended_rows = stitcher->appended_rows();
  diag(fmt::format("finish scrolled={} cancelled={} uncertain_stopped={}", appended_rows,
                   text_of(cancelled), text_of(uncertain_stopped)));
  auto image = core::stitcher_finish(std::move(*stitcher));
  if (!image) return fail_session(app, core::to_string(image.error()));
  // Each of these three is set right before its own break, so at most one is set. None of them
  // prevents delivery.
  if (limit_reached) {
    show_toast(app, ToastLevel::Warn, "已达到滚动截图最大高度，提前停止");
  } else if (stitch_error) {
    show_toast(app, ToastLevel::Warn, "无法继续拼接：" + *stitch_error + "，已保留此前拼接的部分");
  } else if (uncertain_stopped) {
    show_toast(app, ToastLevel::Warn, "页面内容重复或仍在变化，无法可靠拼接，已保留可信部分");
  }
  // Checked apart from the warnings above, so a second toast may follow. With no rows appended,
  // this message takes precedence over the one about stopping.
  if (appended_rows == 0) {
    show_toast(app, ToastLevel::Warn, "没有检测到页面滚动，已按普通区域处理");
  } else if (cancelled) {
    show_toast(app, ToastLevel::Info, "已停止滚动，正在处理已捕获部分");
  }
  // start_scroll_session_with admits only the two scrolling modes, so the other branch means a
  // scrolling screenshot.
  if (mode == CaptureMode::ScrollOcr) {
    deliver_recognised_text(app, *image, deps);
  } else {
    deliver_screenshot(app, std::move(*image));
  }
}

}  // namespace qel::app
