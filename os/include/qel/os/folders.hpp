// Per-user folders (XDG base and user directories), the stand-ins for the known folders.
// Each function gives nothing when the folder cannot be resolved (no absolute base).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qel::os {

// $XDG_CONFIG_HOME/<app_id>, else $HOME/.config/<app_id>: settings.json.
std::optional<std::filesystem::path> app_config_dir(std::string_view app_id);
// $XDG_DATA_HOME/<app_id>, else $HOME/.local/share/<app_id>: the OCR model cache.
std::optional<std::filesystem::path> app_data_dir(std::string_view app_id);
// The folder for the web views' browsing data: <app data dir>/webview.
std::optional<std::filesystem::path> app_local_data_dir(std::string_view app_id);
// $XDG_CONFIG_HOME/autostart (else $HOME/.config/autostart).
std::optional<std::filesystem::path> autostart_dir();
// The user's Pictures and Documents folders (XDG user dirs).
std::optional<std::filesystem::path> pictures_dir();
std::optional<std::filesystem::path> documents_dir();

}  // namespace qel::os
