// App toasts (an event the panel shows), the toast pill window and the two hidden utility windows.
#include "app/core/toasts.hpp"

#include <nlohmann/json.hpp>

#include "qel/shell/shell.hpp"

namespace qel::app {
namespace {

// Used to centre the pill. It must equal the width create_toast_window gives the window, or the
// pill sits off centre.
constexpr std::int32_t kPillWidthPx = 220;
constexpr std::int32_t kPillTopPx = 60;

// What differs between the utility windows; create_utility_window sets the options they share.
struct UtilityWindow {
  const char* label;
  const char* page;
  const char* title;
  double width, height;
};

// Centred horizontally; `from_top` or, when negative, measured up from the bottom edge.
shell::LogicalPosition utility_position(const std::optional<shell::Monitor>& monitor,
                                        std::int32_t width, std::int32_t from_top,
                                        std::int32_t from_bottom, shell::LogicalPosition fallback) {
  // Without a monitor there is nothing to centre on, so the caller's fixed position is used.
  if (!monitor) return fallback;
  const std::int32_t mx = monitor->position.x, my = monitor->position.y;
  // Signed, so a monitor narrower than the window gives a negative offset instead of wrapping
  // round.
  const auto mw = static_cast<std::int32_t>(monitor->size.width);
  const auto mh = static_cast<std::int32_t>(monitor->size.height);
  const std::int32_t x = mx + (mw - width) / 2;
  // A positive from_bottom wins over from_top. On a monitor 1080 high at y 0, from_bottom 140 puts
  // the top edge at 940; with from_bottom 0, from_top 60 puts it at 60.
  const std::int32_t y = from_bottom > 0 ? my + mh - from_bottom : my + from_top;
  return {static_cast<double>(x), static_cast<double>(y)};
}

void create_utility_window(const AppHandle& app, const UtilityWindow& window,
                           shell::LogicalPosition position) {
  shell::WindowOptions options;
  options.label = window.label;
  options.page = window.page;
  options.title = window.title;
  options.size = {window.width, window.height};
  options.position = position;
  // The window stays hidden until it is shown by its label, as send_toast_message does for the
  // toast.
  options.visibility = shell::Visibility::Hidden;
  options.decorations = shell::Decorations::None;
  options.transparency = shell::Transparency::Transparent;
  options.stacking = shell::Stacking::AlwaysOnTop;
  options.resizing = shell::Resizing::Fixed;
  options.focus = shell::Focus::Leave;
  options.focusability = shell::Focusability::NotFocusable;
  options.taskbar = shell::TaskbarEntry::Skipped;
  options.shadow = shell::Shadow::Off;
  (void)app->create_window(options);
}

void send_toast_message(const AppHandle& app, const std::string& text) {
  // Without the toast window the message is dropped.
  if (!app->has_window("toast")) return;
  // The position is worked out again for each message, so the pill follows a changed primary
  // monitor; with no monitor it is shown where it was. On one 2560 wide at the origin with scale
  // 2, x is 1170 and y is 60, which become 585 and 30.
  if (auto monitor = app->primary_monitor()) {
    const auto mw = static_cast<std::int32_t>(monitor->size.width);
    const std::int32_t x = monitor->position.x + (mw - kPillWidthPx) / 2;
    const std::int32_t y = monitor->position.y + kPillTopPx;
    // Physical pixels on the desktop; the shell positions windows in logical ones.
    const double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
    (void)app->set_position("toast", {x / scale, y / scale});
  }
  (void)app->show_window("toast");
  (void)app->emit("toast-msg", nlohmann::json{{"text", text}});
}

}  // namespace

void create_recording_window(const AppHandle& app) {
  create_utility_window(app, {"recording", "recording.html", "QEL dictation", 100, 34},
                        utility_position(app->primary_monitor(), 100, 0, 140, {100, 100}));
}

// The label must stay "toast", the name send_toast_message looks up.
void create_toast_window(const AppHandle& app) {
  create_utility_window(
      app, {"toast", "toast.html", "QEL", 220, 40},
      utility_position(app->primary_monitor(), kPillWidthPx, kPillTopPx, 0, {100, 60}));
}

// Only emits an event and does not need the toast window, unlike show_toast_pill.
void show_toast(const AppHandle& app, ToastLevel level, std::string_view message) {
  (void)app->emit("qel-toast", nlohmann::ordered_json{{"level", std::string(to_string(level))},
                                                      {"message", std::string(message)}});
}

// The window work is posted to the shell rather than done here. The closure holds its own handle
// and text, so it stays valid after the caller returns.
void show_toast_pill(const AppHandle& app, std::string text) {
  (void)app->post([app, text = std::move(text)] { send_toast_message(app, text); });
}

}  // namespace qel::app
