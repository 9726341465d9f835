// Global mouse gestures: three quick presses of the right button start a scrolling screenshot,
// of the left button scrolling OCR, when enabled in the settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "app/core/app_types.hpp"
#include "qel/os/mouse_hook.hpp"

namespace qel::app {

struct GestureSlot {
  std::optional<std::chrono::steady_clock::time_point> last_press;
  double last_x = 0, last_y = 0;
  std::uint8_t count = 0;
};

enum class GestureSwitch { Off, On };

// The listener's state; touched only on the listener thread.
struct MouseListenerState {
  double pointer_x = 0, pointer_y = 0;
  GestureSlot right;
  GestureSlot left;
};

// Counts one event. `gesture_switch(mode)` reads the button's settings flag; returns the mode of
// a gesture completed by this press (the caller still checks whether a capture is open).
std::optional<CaptureMode> count_gesture_event(
    MouseListenerState& state, const os::MouseEvent& event,
    std::chrono::steady_clock::time_point now,
    const std::function<GestureSwitch(CaptureMode)>& gesture_switch);

// Starts the global mouse listener the first time it is called; later calls do nothing.
void spawn_mouse_listener_once(const AppHandle& app);

// The listener callback: counts, and on a completed gesture starts the capture on a thread of
// its own unless overlays are open or a scrolling capture runs.
void on_global_mouse_event(const AppHandle& app, MouseListenerState& state,
                           const os::MouseEvent& event);

}  // namespace qel::app
