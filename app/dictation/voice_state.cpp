/*
 * Turns a change of dictation phase into an indicator window shown or hidden and an event for the
 * pages. store_and_announce writes the phase to the shared application state, then set_voice_state
 * picks the window step and emits the event. Window steps pass through on_main_thread, so from
 * another thread they are only queued and the event may go out before the window changes.
 */
#include "app/dictation/voice_state.hpp"

#include <string>

#include "app/core/app_state.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {

namespace {

constexpr std::int32_t kIndicatorWidthPx = 100;
constexpr std::int32_t kIndicatorFromBottomPx = 140;

// The posted closure holds its own copy of the handle, because the caller's reference may be gone
// when it runs.
void on_main_thread(const AppHandle& app, void (*step)(const AppHandle&)) {
  if (app->on_main_thread()) {
    step(app);
    return;
  }
  (void)app->post([app, step] { step(app); });
}

}  // namespace

// A 1920x1080 monitor at (0, 0) gives x = (1920 - 100) / 2 = 910 and y = 1080 - 140 = 940.
qel::shell::PhysicalPosition recording_window_position(const qel::shell::Monitor& monitor) {
  const auto width = static_cast<std::int32_t>(monitor.size.width);
  const auto height = static_cast<std::int32_t>(monitor.size.height);
  return {monitor.position.x + (width - kIndicatorWidthPx) / 2,
          monitor.position.y + height - kIndicatorFromBottomPx};
}

void show_recording_window(const AppHandle& app) {
  if (!app->has_window("recording")) return;
  if (auto monitor = app->primary_monitor()) {
    const auto at = recording_window_position(*monitor);
    // The formula is in physical pixels; the shell places windows in logical ones.
    const double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
    (void)app->set_position("recording", {at.x / scale, at.y / scale});
  }
  (void)app->show_window("recording");
}

void hide_recording_window(const AppHandle& app) {
  if (!app->has_window("recording")) return;
  (void)app->hide_window("recording");
}

void set_voice_state(const AppHandle& app, VoiceState phase, std::string_view detail) {
  switch (phase) {
    case VoiceState::Recording:
      on_main_thread(app, show_recording_window);
      break;
    case VoiceState::Idle:
      on_main_thread(app, hide_recording_window);
      break;
    case VoiceState::Processing:
      break;
  }
  (void)app->emit("dictation-state",
                  nlohmann::ordered_json{{"phase", std::string(to_string(phase))},
                                         {"detail", std::string(detail)}});
}

VoiceState current_voice_state(const AppHandle& app) { return app_state(app).voice_state.get(); }

// Storing first means that code reacting to the event already reads the new phase.
void store_and_announce(const AppHandle& app, VoiceState phase, std::string_view detail) {
  app_state(app).voice_state.set(phase);
  set_voice_state(app, phase, detail);
}

nlohmann::ordered_json to_json(const DictationResult& result) {
  return nlohmann::ordered_json{
      {"text", result.text}, {"pasted", result.pasted}, {"copied", result.copied}};
}

nlohmann::ordered_json to_json(const std::optional<DictationResult>& result) {
  if (!result) return nullptr;
  // The dereferenced value selects the DictationResult overload, so this does not recurse.
  return to_json(*result);
}

}  // namespace qel::app
