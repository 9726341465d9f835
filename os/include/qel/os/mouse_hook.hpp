// A global, observe-only mouse listener for the whole desktop.
#pragma once

#include <functional>
#include <memory>
#include <qel/core/error.hpp>

namespace qel::os {

enum class MouseButton { Left, Right, Middle, Other };
enum class WheelAxis { Vertical, Horizontal };

struct MouseEvent {
  enum class Kind { Press, Release, Move, Wheel };
  Kind kind = Kind::Move;
  MouseButton button = MouseButton::Other;     // Press, Release
  double x_px = 0, y_px = 0;                   // Move: root position
  WheelAxis wheel_axis = WheelAxis::Vertical;  // Wheel
  int wheel_notches = 0;                       // Wheel: negative up or left, positive down or right
};

using MouseCallback = std::function<void(const MouseEvent&)>;

class MouseHook {
 public:
  virtual ~MouseHook() = default;
  // Delivers every event to `callback` on the calling thread and blocks while the hook is active.
  // Returns an error when the hook cannot be installed; returns success after stop().
  virtual Result<void> run(MouseCallback callback) = 0;
  // Ends a running run() from any thread; a later run() returns at once.
  virtual void stop() = 0;
};

// The platform's listener (X11: XRecord on two private connections to $DISPLAY). Wheel turns
// (buttons 4 to 7) arrive as Wheel events, never as presses.
std::unique_ptr<MouseHook> make_mouse_hook();

}  // namespace qel::os
