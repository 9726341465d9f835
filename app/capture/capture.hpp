// Screen capture: the entry points the core and the other subsystems call, and the capture
// commands' rows of the command table.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "app/core/app_types.hpp"
#include "app/core/commands.hpp"
#include "qel/core/rgba_image.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {

// Any thread; returns at once (the capture runs as a task). In order, the first that applies:
// a running scrolling capture is asked to stop; open overlays are closed (the selection is
// cancelled); a capture being prepared is waited for (a toast says so); else every monitor is
// frozen and one overlay per monitor opens in `mode`.
void start_capture(const AppHandle& app, CaptureMode mode);

// Main thread: ends the open selection's overlays (hidden and emptied, kept ready for the next
// one) and destroys any other window whose label begins with "overlay-"; true when there was
// an open overlay. The core calls it when one overlay is closed.
bool close_overlays(const AppHandle& app);

// Any thread: prepare_overlay_windows for the monitors of that moment, after `delay`.
void prepare_overlay_windows_soon(const AppHandle& app, std::chrono::milliseconds delay);

// The shell's resource handler: "/capture/<label>/<generation>" is that overlay's frozen frame
// (RGBA rows) while its selection is open, "capture expired" after; other paths are not its.
std::optional<Result<qel::shell::Resource>> serve_capture_frame(qel::shell::Shell& shell,
                                                                std::string_view path);

// start_capture, overlay_init, overlay_set_mode, overlay_ready, overlay_painted, overlay_submit,
// overlay_dismiss, latest_screenshot, save_latest_screenshot, preview_init, preview_ready,
// preview_copy, preview_discard, in that order.
std::span<const CommandRow> capture_command_rows();

// What monitor `index` of the shell's list shows now (the first monitor when the index is
// beyond the count), in physical pixels. Blocking; never on the main thread (it asks the main
// thread for the monitor list). The scrolling capture grabs each frame with it.
Result<qel::core::RgbaImage> capture_monitor(const AppHandle& app, std::size_t index);

}  // namespace qel::app
