/*
 * Watches the mouse across the whole session and starts a scrolling capture after three quick
 * presses of one button in nearly the same place. A single listener thread owns the hook and the
 * press counts; its callback passes events to on_global_mouse_event, which has count_gesture_event
 * do the counting. A completed gesture starts a capture on a thread of its own, unless a capture
 * or scroll is already under way.
 */
#include "app/core/mouse_gestures.hpp"

#include <atomic>
#include <cmath>
#include <thread>

#include "app/core/app_state.hpp"
#include "app/core/fatal.hpp"
#include "app/core/services.hpp"
#include "qel/core/log.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

// The limit is between neighbouring presses, not for the whole sequence: presses at 0, 400 and 800
// ms still count as one gesture.
constexpr auto kSequenceGap = 450ms;
constexpr double kSequenceDistancePx = 8.0;
constexpr std::uint8_t kGesturePresses = 3;

std::atomic<bool> g_listener_started{false};

// Has its own thread so that a slow start_capture does not hold up the hook's callback.
void gesture_capture_thread(AppHandle app, CaptureMode mode) {
  actions(app).start_capture(app, mode);
}

void mouse_listener_thread(AppHandle app) {
  auto hook = make_mouse_hook(app);
  if (!hook) {
    qel::log::target("qel_lib::mouse_gestures")->warn("no global mouse listener in this session");
    return;
  }
  // Lives on this thread's stack and is used by reference in the callback, so it is valid only
  // until this function returns.
  MouseListenerState state;
  // Only a weak handle while the hook runs for the rest of the process.
  std::weak_ptr<shell::Shell> weak = app;
  app.reset();
  // The callback runs inside Xlib's reply processing: nothing may unwind through it.
  auto outcome = hook->run([&state, weak](const os::MouseEvent& event) {
    guarded("mouse gesture", [&] {
      if (auto strong = weak.lock()) on_global_mouse_event(strong, state, event);
    });
  });
  if (!outcome) {
    qel::log::target("qel_lib::mouse_gestures")
        ->warn("global mouse listener unavailable: {}", outcome.error().chain());
  }
}

}  // namespace

// The clock and the on/off switch are passed in, so the result depends only on the arguments.
std::optional<CaptureMode> count_gesture_event(
    MouseListenerState& state, const os::MouseEvent& event,
    std::chrono::steady_clock::time_point now,
    const std::function<GestureSwitch(CaptureMode)>& gesture_switch) {
  // A press is placed at the last move seen; its own coordinates are not used.
  if (event.kind == os::MouseEvent::Kind::Move) {
    state.pointer_x = event.x_px;
    state.pointer_y = event.y_px;
    return std::nullopt;
  }
  if (event.kind != os::MouseEvent::Kind::Press) return std::nullopt;
  // Each button has its own slot, so a left press between two right ones does not break the
  // right-hand sequence.
  GestureSlot* slot = nullptr;
  CaptureMode mode{};
  if (event.button == os::MouseButton::Right) {
    slot = &state.right, mode = CaptureMode::ScrollScreenshot;
  } else if (event.button == os::MouseButton::Left) {
    slot = &state.left, mode = CaptureMode::ScrollOcr;
  } else {
    return std::nullopt;
  }
  // Clearing the slot keeps presses made while the gesture is off from counting once it is turned
  // on.
  if (gesture_switch(mode) == GestureSwitch::Off) {
    slot->count = 0;
    slot->last_press.reset();
    return std::nullopt;
  }
  // Right presses at 0, 300 and 700 ms give 1, 2 and 3; one 500 ms after the last starts again at
  // 1. Distance is taken from the previous press: 5 by 6 pixels is about 7.8 and continues, 6 by 6
  // is about 8.5 and restarts.
  std::uint8_t n = 1;
  if (slot->last_press && now - *slot->last_press <= kSequenceGap &&
      std::hypot(state.pointer_x - slot->last_x, state.pointer_y - slot->last_y) <=
          kSequenceDistancePx) {
    n = static_cast<std::uint8_t>(slot->count + 1);
  }
  slot->count = n;
  slot->last_press = now;
  slot->last_x = state.pointer_x;
  slot->last_y = state.pointer_y;
  if (n != kGesturePresses) return std::nullopt;
  // The count restarts but the time and place stay, so a quick fourth press counts as 1 and six
  // quick presses make two gestures.
  slot->count = 0;
  return mode;
}

void on_global_mouse_event(const AppHandle& app, MouseListenerState& state,
                           const os::MouseEvent& event) {
  AppState* app_state_ptr = nullptr;
  auto flag = [&](CaptureMode mode) {
    // Looked up only when a left or right press asks for the switch, so the frequent move events
    // skip it. The settings are read afresh, so a change applies from the next press.
    if (app_state_ptr == nullptr) app_state_ptr = &app_state(app);
    const GlobalMouseGestures g =
        app_state_ptr->settings.with([](const Settings& s) { return s.global_mouse_gestures; });
    const bool on = mode == CaptureMode::ScrollScreenshot ? g.scroll_screenshot : g.scroll_ocr;
    return on ? GestureSwitch::On : GestureSwitch::Off;
  };
  const auto completed = count_gesture_event(state, event, std::chrono::steady_clock::now(), flag);
  if (!completed) return;
  AppState& st = app_state(app);
  // The finished sequence is dropped, not kept for later, when a capture is open or a scroll has
  // its stop flag set.
  if (!st.captures.with([](const auto& m) { return m.empty(); })) return;
  if (st.scroll_stop.with([](const auto& flag_ptr) { return flag_ptr != nullptr; })) return;
  try {
    std::thread(gesture_capture_thread, app, *completed).detach();
  } catch (const std::system_error& e) {
    qel::log::target("qel_lib::mouse_gestures")->warn("gesture not started: {}", e.what());
  }
}

void spawn_mouse_listener_once(const AppHandle& app) {
  // Testing and setting in one step lets only one of several callers start the thread. The flag
  // stays set after a failure, so later calls do not try again.
  if (g_listener_started.exchange(true)) return;
  try {
    std::thread(mouse_listener_thread, app).detach();
  } catch (const std::system_error& e) {
    qel::log::target("qel_lib::mouse_gestures")
        ->warn("global mouse listener unavailable: {}", e.what());
  }
}

}  // namespace qel::app
