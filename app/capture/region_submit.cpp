// Region submit: the dragged rectangle of an overlay page, cut out of that monitor's frozen frame
// and finished by the capture's mode (screenshot, OCR, scrolling).
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "app/capture/base64.hpp"
#include "app/capture/capture.hpp"
#include "app/capture/capture_internal.hpp"
#include "app/capture/scroll_session.hpp"
#include "app/core/app_state.hpp"
#include "app/core/delivery.hpp"
#include "app/core/toasts.hpp"
#include "app/ocr/ocr.hpp"
#include "qel/core/log.hpp"
#include "qel/core/png.hpp"
#include "qel/core/region.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Takes whole and fractional JSON numbers alike, so 5 and 5.0 both give 5.0. A string such as "5"
// is refused, not parsed.
Result<double> number_of(const json& v) {
  if (!v.is_number())
    return fail("invalid type: " + qel::shell::describe_json(v) + ", expected f64");
  return v.get<double>();
}

// Rounds and pins a page's number to the range of Int. The bounds are tested before the cast
// because casting an out-of-range double to an integer is undefined. NaN has to be caught first:
// both comparisons are false for it, so it would reach the cast. As uint32, -3.2 rounds to -3 and
// gives 0; as int32, 2.5 gives 3 and 1e12 gives 2147483647.
template <class Int>
Int saturate(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  if (r <= static_cast<double>(std::numeric_limits<Int>::min()))
    return std::numeric_limits<Int>::min();
  if (r >= static_cast<double>(std::numeric_limits<Int>::max()))
    return std::numeric_limits<Int>::max();
  return static_cast<Int>(r);
}

// The label's frame and the selection it belongs to.
std::pair<std::shared_ptr<const core::RgbaImage>, std::uint64_t> frame_of(
    AppState& state, const std::string& label) {
  // The shared pointer is copied out, so the pixels stay alive for the caller even if the map
  // entry is erased meanwhile. A null frame tells the caller that the label has no entry.
  return state.captures.with(
      [&](const auto& map) -> std::pair<std::shared_ptr<const core::RgbaImage>, std::uint64_t> {
        auto it = map.find(label);
        if (it == map.end()) return {nullptr, 0};
        return {it->second.frame, it->second.generation};
      });
}

// A failed clipboard copy is not a failure of the command: the screenshot is still published and
// only the toast changes. A failed encoding or a failed post does return an error, and then
// neither toast is shown.
Result<json> finish_screenshot(const AppHandle& app, core::RgbaImage crop,
                               std::uint64_t generation) {
  const auto started = Clock::now();
  // Encoded before the copy: a failed encoding must leave the clipboard as it was.
  auto png = core::encode_png(crop);
  if (!png) return fail(core::to_string(core::CropError::other(png.error())));
  const double encoded_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - started).count();

  LatestScreenshot shot;
  shot.width = crop.width();
  shot.height = crop.height();
  // The base64 text has to be made first, because the next statement moves the bytes out of png.
  shot.png_base64 = std::make_shared<const std::string>(base64_encode(*png));
  shot.png = std::make_shared<const std::vector<std::uint8_t>>(std::move(*png));
  std::optional<std::string> clipboard_error;
  if (auto copied =
          copy_image_to_clipboard(app, std::move(crop).take_pixels(), shot.width, shot.height);
      !copied) {
    clipboard_error = copied.error().chain();
  }
  qel::log::target("qel_lib::capture")
      ->debug("region {}x{}: png {} bytes after {:.1f} ms, clipboard after {:.1f} ms", shot.width,
              shot.height, shot.png->size(), encoded_ms,
              std::chrono::duration<double, std::milli>(Clock::now() - started).count());

  // The shot moves into the task, so nothing below may read it; the log line above is its last use
  // here. The lambda is mutable so that it can move the shot on again.
  auto posted = app->post([app, generation, shot = std::move(shot)]() mutable {
    finish_region_screenshot(app, std::move(shot), generation);
  });
  if (!posted) return std::unexpected(posted.error());
  if (clipboard_error) {
    show_toast(app, ToastLevel::Warn, "截图已就绪，但复制到剪贴板失败：" + *clipboard_error);
  } else {
    show_toast_pill(app, "截图已复制到剪贴板");
  }
  return nullptr;
}

Result<json> finish_ocr(const AppHandle& app, const core::RgbaImage& crop,
                        std::uint64_t generation) {
  auto png = core::encode_png(crop, core::PngEffort::Fast);  // read once by the recogniser
  if (!png) return fail(core::to_string(core::CropError::other(png.error())));
  // The clearing is queued before recognition starts, so it does not depend on the recogniser's
  // result. If it cannot be queued, no recognition is run.
  if (auto posted = app->post([app, generation] { clear_capture_session(app, generation); });
      !posted) {
    return std::unexpected(posted.error());
  }
  run_ocr_job(app, std::move(*png));
  return nullptr;
}

Result<json> start_scrolling(const AppHandle& app, const std::string& label,
                             core::RegionRect region, CaptureMode mode) {
  // The whole entry is copied, since the scrolling session also needs the monitor's position and
  // must not depend on the map after the clearing below. The entry may have gone since
  // overlay_submit looked it up, hence the second check.
  auto capture =
      app_state(app).captures.with([&](const auto& map) -> std::optional<MonitorCapture> {
        auto it = map.find(label);
        if (it == map.end()) return std::nullopt;
        return it->second;
      });
  if (!capture) return fail("capture expired");
  // The generation is copied into the task here, before capture is moved into the session further
  // down.
  if (auto posted = app->post(
          [app, generation = capture->generation] { clear_capture_session(app, generation); });
      !posted) {
    return std::unexpected(posted.error());
  }
  if (auto started = start_scroll_session(app, std::move(*capture), region, mode); !started) {
    return fail(started.error().message());
  }
  return nullptr;
}

}  // namespace

// Reads either an array of exactly four numbers or an object with the four keys: [10, 20, 300,
// 200] equals {"x": 10, "y": 20, "w": 300, "h": 200}. Other keys in the object are ignored.
// Negative or huge values pass here and are dealt with by to_region_rect.
Result<RectPayload> rect_from_value(const json& v) {
  RectPayload r;
  // This order gives the array positions their meaning and must match the keys array below.
  double* fields[] = {&r.x, &r.y, &r.w, &r.h};
  if (v.is_array()) {
    if (v.size() != 4) {
      return fail("invalid length " + std::to_string(v.size()) +
                  ", expected struct RectPayload with 4 elements");
    }
    for (std::size_t i = 0; i < 4; ++i) {
      auto n = number_of(v[i]);
      if (!n) return std::unexpected(n.error());
      *fields[i] = *n;
    }
    return r;
  }
  if (!v.is_object()) {
    return fail("invalid type: " + qel::shell::describe_json(v) + ", expected struct RectPayload");
  }
  const char* keys[] = {"x", "y", "w", "h"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto it = v.find(keys[i]);
    if (it == v.end()) return fail(std::string("missing field `") + keys[i] + "`");
    auto n = number_of(*it);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
  }
  return r;
}

// Each number is rounded on its own: x -3.6, y 10.4, w 0.5, h 5e9 become -4, 10, 1 and 4294967295.
// A negative width or height becomes 0. The result may still reach outside the frame.
core::RegionRect to_region_rect(const RectPayload& rect) {
  return core::RegionRect{saturate<std::int32_t>(rect.x), saturate<std::int32_t>(rect.y),
                          saturate<std::uint32_t>(rect.w), saturate<std::uint32_t>(rect.h)};
}

Result<json> overlay_submit(const AppHandle& app, const std::string& label,
                            const RectPayload& rect) {
  AppState& state = app_state(app);
  // The mode is read once and passed on, so one submit cannot be split between two modes.
  const CaptureMode mode = state.capture_mode.get();
  auto [frame, generation] = frame_of(state, label);
  if (!frame) return fail("capture expired");
  const core::RegionRect region = to_region_rect(rect);

  // The scrolling modes branch off before the crop because they read the live screen; from the
  // frozen frame they need only its size, to clamp the region.
  if (mode == CaptureMode::ScrollScreenshot || mode == CaptureMode::ScrollOcr) {
    return start_scrolling(app, label, region, mode);
  }
  // The frame is read in place and only the region's rows are copied; the size is at most the
  // frame's, whatever numbers the page sent.
  auto crop = core::crop_rgba(frame->pixels(), frame->width(), frame->height(), region);
  // The crop owns its pixels, so this reference to the full frame is dropped before the slower
  // encoding begins.
  frame.reset();
  if (!crop) return fail(core::to_string(crop.error()));
  if (mode == CaptureMode::Ocr) return finish_ocr(app, *crop, generation);
  return finish_screenshot(app, std::move(*crop), generation);
}

// Runs as the task posted by finish_screenshot. The image is stored before the session is cleared,
// and the generation is the one found together with the submitted frame.
void finish_region_screenshot(const AppHandle& app, LatestScreenshot shot,
                              std::uint64_t generation) {
  app_state(app).latest_image.set(std::move(shot));
  clear_capture_session(app, generation);
}

}  // namespace qel::app
