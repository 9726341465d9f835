/*
 * Answers the settings commands and switches start at logon. A save goes in a fixed order: the
 * logon entry, the rejected old file, the new file, then the record in memory and the hotkeys. An
 * error in one of the file or logon steps ends the save before the later steps run.
 */
#include "app/core/settings_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/core/app_state.hpp"
#include "app/core/hotkeys.hpp"
#include "app/core/services.hpp"
#include "qel/core/log.hpp"
#include "qel/os/autostart.hpp"

namespace qel::app {

Result<std::string> settings_get(const AppHandle& app) {
  return settings_to_compact_json(app_state(app).settings.get());
}

Result<void> set_autostart(const AppHandle& app, StartAtLogon state) {
  const auto& autostart = services(app).autostart;
  if (!autostart) return fail("start at logon is not available in this session");
  return autostart->set(
      kAutostartName, state == StartAtLogon::On ? qel::os::Autostart::On : qel::os::Autostart::Off);
}

Result<nlohmann::json> settings_save(const AppHandle& app, const Settings& settings) {
  AppState& state = app_state(app);
  // Only a changed flag reaches the autostart service, so other settings can still be saved where
  // that service is absent.
  const bool stored_auto_start =
      state.settings.with([](const Settings& s) { return s.auto_start; });

  if (settings.auto_start != stored_auto_start) {
    auto switched = set_autostart(app, settings.auto_start ? StartAtLogon::On : StartAtLogon::Off);
    if (!switched) return fail("开机启动设置失败：" + switched.error().message());
  }

  std::string text = settings_to_pretty_json(settings);

  // A settings.json rejected at start is kept beside it before this save replaces it.
  if (state.settings_file_rejected.exchange(false)) {
    auto kept = preserve_rejected_settings(state.settings_path);
    if (!kept) {
      // Put back so that the next save tries again to keep the old file before writing.
      state.settings_file_rejected = true;
      return fail(kept.error());
    }
    qel::log::target("qel_lib::commands")
        ->warn("the unreadable settings file was kept as {}.invalid", state.settings_path.string());
  }

  auto written = write_settings_file(state.settings_path, text);
  if (!written) return fail(written.error());

  // Set only once the file is written, so a failed write leaves the settings in force unchanged.
  state.settings.set(clone_settings(settings));
  register_hotkeys(app);
  return nullptr;
}

}  // namespace qel::app
