// The settings commands and start at logon.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "app/core/app_types.hpp"
#include "app/core/settings.hpp"
#include "qel/core/error.hpp"

namespace qel::app {

// The name of the autostart entry (the stand-in for the Run value of the same name).
inline constexpr std::string_view kAutostartName = "KestruneQEL";

// Inline: the settings in force, as the reply's compact JSON text with the keys in the
// record's order.
Result<std::string> settings_get(const AppHandle& app);

// Task: switches start at logon when the flag changed, writes settings.json, swaps the record in
// and registers the hotkeys again.
Result<nlohmann::json> settings_save(const AppHandle& app, const Settings& settings);

enum class StartAtLogon { On, Off };
Result<void> set_autostart(const AppHandle& app, StartAtLogon state);

}  // namespace qel::app
