// Capture start and monitor capture: the one entry of every region action, the frozen frames of
// all monitors, and the hand-over to the overlays on the main thread.
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>

#include "app/capture/capture.hpp"
#include "app/capture/capture_internal.hpp"
#include "app/capture/main_thread.hpp"
#include "app/core/app_state.hpp"
#include "app/core/fatal.hpp"
#include "app/core/runtime.hpp"
#include "app/core/services.hpp"
#include "app/core/toasts.hpp"
#include "qel/core/log.hpp"
#include "qel/os/screen_capture.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {
namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> logger() { return qel::log::target("qel_lib::capture"); }

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// The monitors' jobs write their slots; the last to finish hands the outcome on.
struct CaptureJob {
  std::vector<shell::Monitor> monitors;
  std::shared_ptr<os::ScreenCapture> capture;
  std::function<void(CaptureOutcome)> done;
  // Sized before the first job is posted and never resized afterwards. Each job writes only the
  // slot of its own index, so the slots need no lock; an empty optional means that monitor's job
  // has not finished.
  std::vector<std::optional<std::expected<MonitorCapture, CaptureFailure>>> slots;
  std::atomic<std::size_t> remaining{0};
  Clock::time_point started = Clock::now();
};

// Runs on the thread of the job that finished last. The first failure in monitor order wins, not
// the first in time: if monitors 1 and 2 failed, the error of 1 is passed on and the good frame of
// 0 is dropped. An overlay set is thus complete or not opened at all.
void finish_job(CaptureJob& job) {
  std::vector<MonitorCapture> captures;
  captures.reserve(job.slots.size());
  for (auto& slot : job.slots) {
    // The optional can be dereferenced unchecked because every job fills its slot, with a frame or
    // an error, before it counts down.
    if (!slot->has_value()) {
      job.done(std::unexpected(std::move(slot->error())));
      return;
    }
    captures.push_back(std::move(**slot));
  }
  logger()->debug("captured {} monitors in {:.1f} ms", captures.size(), elapsed_ms(job.started));
  job.done(std::move(captures));
}

void run_monitor_job(const std::shared_ptr<CaptureJob>& job, std::size_t index) {
  std::expected<MonitorCapture, CaptureFailure> result;
  try {
    auto one = capture_one_monitor(job->capture.get(), job->monitors[index], index);
    if (one)
      result = std::move(*one);
    else
      result = std::unexpected(CaptureFailure{CaptureFailureKind::Capture, std::move(one.error())});
  } catch (...) {
    // A fault must still count down, or capture_busy would stay set for good.
    auto fault = std::current_exception();
    report_fault(fault, "capture monitor");
    result = std::unexpected(
        CaptureFailure{CaptureFailureKind::Job, Error(describe_fault(fault, "capture monitor"))});
  }
  // Must come before the countdown: the job that sees the last count reads all the slots at once.
  job->slots[index] = std::move(result);
  // fetch_sub gives the value before the subtraction. With three monitors the jobs see 3, 2 and 1
  // in some order, and only the one that sees 1 finishes.
  if (job->remaining.fetch_sub(1) == 1) finish_job(*job);
}

// The end of capture_task: the overlays open on the main thread, or the failure is told.
void hand_over(const AppHandle& app, CaptureMode mode, CaptureOutcome outcome) {
  AppState& state = app_state(app);
  if (!outcome) {
    // A failed capture ends here, so the flag is released here. On success it stays set until
    // show_capture_overlays is through, which keeps a second trigger out while the windows are
    // being opened.
    state.capture_busy.store(false);
    const bool job = outcome.error().kind == CaptureFailureKind::Job;
    show_toast(app, ToastLevel::Error,
               (job ? "截图任务失败：" : "截图失败：") + outcome.error().error.chain());
    return;
  }
  // A lambda's captures are const when it runs, but the vector behind a shared pointer is not, so
  // the posted step can still move the frames out.
  auto captures = std::make_shared<std::vector<MonitorCapture>>(std::move(*outcome));
  auto posted =
      app->post([app, mode, captures] { show_capture_overlays(app, mode, std::move(*captures)); });
  // After a refused post show_capture_overlays will not run, and it is what would otherwise clear
  // the flag.
  if (!posted) {
    state.capture_busy.store(false);
    qel::log::target("qel_lib::commands")
        ->error("failed to schedule capture window creation: {}", posted.error().message());
    show_toast(app, ToastLevel::Error, "无法创建截图窗口，请重试");
  }
}

// start_capture's steps, on the main thread (closing overlays is window work).
void start_capture_on_main(const AppHandle& app, CaptureMode mode) {
  AppState& state = app_state(app);
  // While a stop flag is present, a trigger only raises it and starts nothing new. This comes
  // before the overlay and busy checks, so the stop works whatever their state.
  if (auto stop = state.scroll_stop.get()) {
    stop->store(true);
    show_toast(app, ToastLevel::Info, "正在停止滚动截图…");
    return;
  }
  // The trigger is also a toggle: if a selection was open, or a stray overlay window had to be
  // destroyed, closing it is all this press does.
  if (close_overlays(app)) {
    // With the map empty, late calls from the closed pages get "capture expired", and the map no
    // longer holds the frames.
    state.captures.set({});
    return;
  }
  bool idle = false;
  // Tests and claims the flag in one step. From here each way out has to release it: a failed
  // capture or a refused post in hand_over, or the end of show_capture_overlays.
  if (!state.capture_busy.compare_exchange_strong(idle, true)) {
    show_toast(app, ToastLevel::Info, "正在准备截图，请稍候…");
    return;
  }
  show_toast(app, ToastLevel::Info, "正在准备截图…");
  const auto started = Clock::now();
  // The monitors are listed here, on the main thread, before any job starts. The callback holds
  // its own copy of the handle, since the jobs may finish long after this function has returned.
  capture_all_monitors(
      services(app).screen_capture, app->monitors(), [app, mode, started](CaptureOutcome outcome) {
        logger()->debug("capture task done {:.1f} ms after the trigger", elapsed_ms(started));
        hand_over(app, mode, std::move(outcome));
      });
}

}  // namespace

std::expected<MonitorCapture, Error> capture_one_monitor(os::ScreenCapture* capture,
                                                         const shell::Monitor& monitor,
                                                         std::size_t index) {
  const std::string what = "capture monitor " + std::to_string(index) +
                           " failed — on macOS grant Screen Recording permission";
  if (!capture) return std::unexpected(Error(what, Error("screen capture is not available")));
  const auto started = Clock::now();
  auto frame = capture->capture(os::ScreenArea{monitor.position.x, monitor.position.y,
                                               monitor.size.width, monitor.size.height});
  if (!frame) return std::unexpected(frame.error().context(what));
  logger()->debug("monitor {}: captured in {:.1f} ms", index, elapsed_ms(started));

  MonitorCapture out;
  // Has to equal the label that placement_of gives the window of the same monitor index. The frame
  // and its window are matched by this name alone, and overlay_init finds no capture under another
  // one.
  out.label = "overlay-" + std::to_string(index);
  // Shared and const because serve_capture_frame hands the page these same pixels in place; a
  // reply still being read keeps the frame alive after the selection has ended.
  out.frame = std::make_shared<const core::RgbaImage>(std::move(*frame));
  // Here, beside the other monitors' jobs, rather than on the main thread as the window opens.
  auto backdrop = shell::make_backdrop(*out.frame);
  backdrop.veil = kOverlayVeil;
  out.backdrop = std::make_shared<const shell::Backdrop>(std::move(backdrop));
  logger()->debug("monitor {}: captured and laid out in {:.1f} ms", index, elapsed_ms(started));
  out.index = index;
  // NaN, zero and negative scales read as the smallest one.
  out.scale_factor = monitor.scale_factor >= 0.1 ? monitor.scale_factor : 0.1;
  // Kept undivided, in the monitor's own pixels. overlay_window_options divides by the scale
  // factor later: x 2880 at scale 1.5 becomes logical 1920.
  out.x = monitor.position.x;
  out.y = monitor.position.y;
  out.primary = monitor.primary;
  return out;
}

// Does not wait for the frames. The callback runs on the caller's own thread when the list is
// empty, otherwise on the thread of the last job, so it must not touch windows directly.
void capture_all_monitors(std::shared_ptr<os::ScreenCapture> capture,
                          std::vector<shell::Monitor> monitors,
                          std::function<void(CaptureOutcome)> done) {
  // Without this case no job would be posted, the count would never fall to zero and the callback
  // would never run.
  if (monitors.empty()) {
    done(std::unexpected(CaptureFailure{CaptureFailureKind::Capture, Error("no monitors found")}));
    return;
  }
  auto job = std::make_shared<CaptureJob>();
  job->monitors = std::move(monitors);
  job->capture = std::move(capture);
  job->done = std::move(done);
  job->slots.resize(job->monitors.size());
  // The full count is set before the first post. If it were raised inside the loop, a quick first
  // job could bring it to zero and report while other slots are still empty.
  job->remaining.store(job->monitors.size());
  for (std::size_t i = 0; i < job->monitors.size(); ++i) {
    runtime().post_blocking([job, i] { run_monitor_job(job, i); }, "capture monitor");
  }
}

// Belongs on the main thread. The mode and the frames are stored before the windows open, because
// opening tells each page to arm itself and its overlay_init then reads both.
void show_capture_overlays(const AppHandle& app, CaptureMode mode,
                           std::vector<MonitorCapture> captures) {
  AppState& state = app_state(app);
  state.capture_mode.set(mode);
  // fetch_add gives the old value, so a counter at 4 makes this selection 5. A page still naming 4
  // no longer matches and is turned away.
  const std::uint64_t generation = state.capture_generation.fetch_add(1) + 1;
  std::map<std::string, MonitorCapture> map;
  std::vector<OverlayPlacement> snapshot;
  for (auto& c : captures) {
    c.generation = generation;
    // Placement and label are taken out before the capture is moved into the map.
    snapshot.push_back(placement_of(c));
    std::string label = c.label;
    map.emplace(std::move(label), std::move(c));
  }
  state.captures.set(std::move(map));
  // Not under the map's lock: building a window runs the loop, where overlay_init takes it.
  if (auto opened = open_overlay_windows(app, snapshot, generation); !opened) {
    // open_overlay_windows has already closed what it opened; the frames stored above are dropped
    // here.
    state.captures.set({});
    logger()->warn("overlays not opened: {}", opened.error().chain());
    show_toast(app, ToastLevel::Error, "无法打开选区层：" + opened.error().chain());
  } else {
    logger()->debug("{} overlays created", snapshot.size());
  }
  // Reached after success and failure alike; only now can the next trigger claim the flag.
  state.capture_busy.store(false);
}

void start_capture(const AppHandle& app, CaptureMode mode) {
  if (app->on_main_thread()) {
    start_capture_on_main(app, mode);
    return;
  }
  // From a task or the gesture thread: the presses line up on the main thread, in order.
  if (auto posted = app->post([app, mode] { start_capture_on_main(app, mode); }); !posted) {
    logger()->warn("start_capture {} dropped: {}", to_string(mode), posted.error().message());
  }
}

// Takes one frame without overlays and without the busy flag. Only the listing of monitors goes to
// the main thread; the capture itself runs on, and blocks, the calling thread.
Result<core::RgbaImage> capture_monitor(const AppHandle& app, std::size_t index) {
  auto monitors = on_main_thread<std::vector<shell::Monitor>>(
      app, [app]() -> Result<std::vector<shell::Monitor>> { return app->monitors(); });
  if (!monitors) return fail(monitors.error().context("enumerate monitors failed"));
  if (monitors->empty()) return fail("no monitors found");
  // An index out of range falls back to the first monitor: with two monitors, index 5 captures
  // monitor 0. The check for an empty list above makes front() valid.
  const shell::Monitor& m = index < monitors->size() ? (*monitors)[index] : monitors->front();
  const auto& capture = services(app).screen_capture;
  if (!capture)
    return fail(Error("capture monitor frame failed", Error("screen capture is not available")));
  auto frame =
      capture->capture(os::ScreenArea{m.position.x, m.position.y, m.size.width, m.size.height});
  if (!frame) return fail(frame.error().context("capture monitor frame failed"));
  return std::move(*frame);
}

}  // namespace qel::app
