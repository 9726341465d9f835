// The steps of the capture flow, shared by its files and reached by its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_types.hpp"
#include "qel/core/error.hpp"
#include "qel/core/region.hpp"
#include "qel/os/screen_capture.hpp"
#include "qel/shell/types.hpp"

namespace qel::app {

struct AppState;

// ---- capture start and monitor capture ------------------------------------------------------

// Why a capture of the monitors failed: a capture error (its chain is what the user sees), or
// the blocking job itself ended by a fault.
enum class CaptureFailureKind { Capture, Job };
struct CaptureFailure {
  CaptureFailureKind kind = CaptureFailureKind::Capture;
  Error error;
};
using CaptureOutcome = std::expected<std::vector<MonitorCapture>, CaptureFailure>;

// One monitor captured: its frame and label "overlay-<index>".
std::expected<MonitorCapture, Error> capture_one_monitor(os::ScreenCapture* capture,
                                                         const shell::Monitor& monitor,
                                                         std::size_t index);

// Captures every monitor side by side on the blocking pool and hands `done` the list in monitor
// order, or the failure of the first monitor (in that order) that failed. Returns at once;
// `done` runs on a blocking-pool thread (on the caller's for an empty list).
void capture_all_monitors(std::shared_ptr<os::ScreenCapture> capture,
                          std::vector<shell::Monitor> monitors,
                          std::function<void(CaptureOutcome)> done);

// Main thread: stores the captures and the mode, opens the overlays; clears capture_busy.
void show_capture_overlays(const AppHandle& app, CaptureMode mode,
                           std::vector<MonitorCapture> captures);

// ---- overlay windows ------------------------------------------------------------------------

// Where one overlay goes: its monitor's rectangle in physical pixels.
struct OverlayPlacement {
  std::string label;
  std::int32_t x = 0;
  std::int32_t y = 0;
  double scale_factor = 1.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

OverlayPlacement placement_of(const MonitorCapture& capture);
// Monitor `index` of the shell's list, with its size for the frame's.
OverlayPlacement placement_of(const shell::Monitor& monitor, std::size_t index);

// The overlay's window: borderless, topmost, no taskbar entry, not focused, at its monitor's
// place and size, hidden until overlay_ready shows it.
shell::WindowOptions overlay_window_options(const OverlayPlacement& placement, std::string title);

// "Kestrune QEL · " and "Region selection" in the interface language.
std::string overlay_title(std::string_view ui_language);

// Main thread. One hidden overlay window per entry, kept ready between selections: a window
// already made for the same place, size and title stays, others are made anew; windows of
// monitors no longer listed go (unless the open selection holds them).
Result<void> prepare_overlay_windows(const AppHandle& app,
                                     const std::vector<OverlayPlacement>& entries);

// Main thread. Opens the selection `generation` on one overlay per entry (prepared as above,
// still hidden; each page is told to fetch its frame); on a failure every overlay is closed
// again and the failure returned.
Result<void> open_overlay_windows(const AppHandle& app,
                                  const std::vector<OverlayPlacement>& entries,
                                  std::uint64_t generation);

// The overlays of the open selection (shown or still preparing), by label.
std::vector<std::string> open_overlay_labels(const AppHandle& app);

// Main thread: the window's client area exactly on its monitor, above other windows.
Result<void> fit_window_to_monitor(const AppHandle& app, const OverlayPlacement& placement);

// Main thread: when the capture map still holds the selection `generation`, the map emptied,
// then close_overlays; a selection opened since is left alone.
void clear_capture_session(const AppHandle& app, std::uint64_t generation);
// The overlay page's veil (#mask, #02061773), 0xAARRGGBB: its window lays it over the frozen frame
// until the page has drawn, so that the frame shows veiled from the window's first frame on.
inline constexpr std::uint32_t kOverlayVeil = 0x73020617;

// Any thread: empties the capture map when it holds the selection `generation`; true if it did.
bool end_selection(AppState& state, std::uint64_t generation);

Result<nlohmann::ordered_json> overlay_init(const AppHandle& app, const std::string& label);
Result<nlohmann::json> overlay_set_mode(const AppHandle& app, const std::string& mode);
// `generation`: the selection the page was opened for, when it names one.
Result<nlohmann::json> overlay_ready(const AppHandle& app, const std::string& label,
                                     std::optional<std::uint64_t> generation = std::nullopt);
// The page has drawn itself since its window showed: the window shows it over the frame.
Result<nlohmann::json> overlay_painted(const AppHandle& app, const std::string& label,
                                       std::optional<std::uint64_t> generation = std::nullopt);
Result<nlohmann::json> overlay_dismiss(const AppHandle& app,
                                       std::optional<std::uint64_t> generation = std::nullopt);

// ---- region submit --------------------------------------------------------------------------

struct RectPayload {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// {x, y, w, h} (other keys ignored) or [x, y, w, h]; the reason in the JSON reader's words.
Result<RectPayload> rect_from_value(const nlohmann::json& value);

// Each value rounded half away from zero, then saturated (x, y into i32; w, h into u32); NaN 0.
core::RegionRect to_region_rect(const RectPayload& rect);

Result<nlohmann::json> overlay_submit(const AppHandle& app, const std::string& label,
                                      const RectPayload& rect);

// Main thread: the screenshot becomes the latest one, then the selection `generation` ends.
void finish_region_screenshot(const AppHandle& app, LatestScreenshot shot,
                              std::uint64_t generation);

// ---- latest screenshot, saving and preview --------------------------------------------------

// Writes `png` as "QEL/qel-screenshot-<local time %Y%m%d-%H%M%S>.png" under `folder`, never over
// an existing file: a taken name gets "-2", "-3", ... before the extension. The full path, or
// the error text for the page.
std::expected<std::filesystem::path, std::string> save_screenshot_file(
    const std::filesystem::path& folder, std::span<const std::uint8_t> png, std::time_t now);

Result<nlohmann::ordered_json> latest_screenshot(const AppHandle& app);
Result<nlohmann::json> save_latest_screenshot(const AppHandle& app);
Result<nlohmann::json> preview_init(const AppHandle& app);
Result<nlohmann::json> preview_ready(const AppHandle& app);
Result<nlohmann::json> preview_copy(const AppHandle& app);
Result<nlohmann::json> preview_discard(const AppHandle& app);

}  // namespace qel::app
