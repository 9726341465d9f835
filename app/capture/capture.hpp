// Screen capture: the entry points the core and the other subsystems call, and the capture
// commands' rows of the command table.
#pragma once

#include "app/core/app_types.hpp"
#include "app/core/commands.hpp"

#include <span>

namespace qel::app {

// Any thread; returns at once (the capture runs as a task).
void start_capture(const AppHandle& app, CaptureMode mode);

// Main thread: destroys every window whose label begins with "overlay-"; true when there was
// one. The core calls it when one overlay is closed.
bool close_overlays(const AppHandle& app);

// start_capture, overlay_init, overlay_set_mode, overlay_ready, overlay_submit, overlay_dismiss,
// latest_screenshot, save_latest_screenshot, preview_init, preview_ready, preview_copy,
// preview_discard, in that order.
std::span<const CommandRow> capture_command_rows();

}  // namespace qel::app
