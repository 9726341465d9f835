// The scrolling capture session: with the pointer in the middle of the selected region it turns
// the wheel step by step on the live screen, grabs the region once it has settled, stitches the
// frames and delivers the long image (clipboard, latest screenshot) or its text (result window).
//
// One session at a time, on a detached thread of its own. Its stop flag sits in AppState's
// scroll_stop from the moment it is registered until the worker's last step; start_capture sets
// it to stop the session, which then delivers what it has stitched.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/scroll_session.hpp"
#include "app/core/app_types.hpp"
#include "app/core/settings.hpp"
#include "qel/core/error.hpp"
#include "qel/core/region.hpp"
#include "qel/core/rgba_image.hpp"
#include "qel/os/input.hpp"
#include "qel/os/screen_capture.hpp"

namespace qel::app {

struct ScrollTimings {
  std::chrono::milliseconds before_start{320};        // before anything moves
  std::chrono::milliseconds after_pointer_move{360};  // the pointer is in the region
  std::chrono::milliseconds after_wheel{90};
  std::chrono::milliseconds settle_poll{55};
  std::chrono::milliseconds stop_check_slice{25};  // every wait notices a stop this soon
};

inline constexpr int kSettlePolls = 8;
inline constexpr float kSettledDifference = 0.8f;  // frame_difference at most this: settled
inline constexpr int kMaxScrollSteps = 80;
inline constexpr std::uint32_t kScrollMaxHeightRows = 12000;
inline constexpr int kWheelNotchesStart = 2;
inline constexpr int kWheelNotchesMin = 1;
inline constexpr int kWheelNotchesMax = 5;
inline constexpr int kRejectedInARowToStop = 3;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

using ScrollRecognizer = std::function<std::expected<std::vector<std::string>, std::string>(
    const std::vector<std::uint8_t>& png, OcrEnginePreference preference,
    const std::filesystem::path& models_dir)>;

// What a session runs with besides the services record. The program's: real sleeps,
// recognize_text, the OCR job's first-use rule and a detached std::thread; tests pass a virtual
// clock, stand-in engines and a thread starter that fails.
struct ScrollSessionDeps {
  ScrollTimings timings;
  std::function<void(std::chrono::milliseconds)> sleep;
  ScrollRecognizer recognize;
  std::function<bool(OcrEnginePreference, const std::filesystem::path&)> needs_model_notice;
  std::function<Result<void>(std::function<void()> work)> start_thread;
};

ScrollSessionDeps default_scroll_deps();

// start_scroll_session with `deps` (scroll_session.hpp has the promise). A thread that cannot be
// started leaves nothing registered: the error toast is shown and the error returned.
Result<void> start_scroll_session_with(const AppHandle& app, MonitorCapture capture,
                                       core::RegionRect region, CaptureMode mode,
                                       ScrollSessionDeps deps);

// The worker's whole session; everything it has to say goes out as toasts, log and diagnostics
// lines. Does not touch the registration (the thread entry clears it afterwards).
void run_scroll_session(const AppHandle& app, const MonitorCapture& capture,
                        core::RegionRect region, CaptureMode mode, const StopFlag& stop,
                        const ScrollSessionDeps& deps);

// `region` (pixels of the capture's frame) clamped to the monitor and placed on the virtual
// screen; nothing when the clamped region is empty. All arithmetic in 64 bits.
std::optional<os::ScreenArea> region_screen_area(const MonitorCapture& capture,
                                                 core::RegionRect region);

// The middle of `area` (half width and height rounded down), computed in 64 bits.
os::PointerPosition area_centre(const os::ScreenArea& area);

// What the region shows now. "截取滚动帧失败：" and the capture error's chain, or the crop
// error's text for an empty region.
std::expected<core::RgbaImage, std::string> capture_region_frame(os::ScreenCapture* screen,
                                                                 const MonitorCapture& capture,
                                                                 core::RegionRect region);

struct SettledFrame {
  core::RgbaImage image;
  bool stable = false;  // the last two grabs differed by at most kSettledDifference
};

// Grabs until two grabs a settle poll apart agree, at most kSettlePolls polls; then the last
// grab, unstable. A stop during a poll's wait is the error "已取消".
std::expected<SettledFrame, std::string> capture_stable_frame(os::ScreenCapture* screen,
                                                              const MonitorCapture& capture,
                                                              core::RegionRect region,
                                                              const std::atomic<bool>& stop,
                                                              const ScrollSessionDeps& deps);

enum class WaitOutcome { Elapsed, Stopped };

// Waits `total` in slices of the stop-check slice; Stopped as soon as the flag is seen set
// (also right after the last slice).
WaitOutcome wait_unless_stopped(std::chrono::milliseconds total, const std::atomic<bool>& stop,
                                const ScrollSessionDeps& deps);

}  // namespace qel::app
