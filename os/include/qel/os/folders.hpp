// Per-user folders (XDG base and user directories), the stand-ins for the known folders. The
// application's own configuration and data folders come from the window shell.
// Each function gives nothing when the folder cannot be resolved (no absolute base).
#pragma once

#include <filesystem>
#include <optional>

namespace qel::os {

// $XDG_CONFIG_HOME/autostart (else $HOME/.config/autostart).
std::optional<std::filesystem::path> autostart_dir();
// The user's Pictures and Documents folders (XDG user dirs).
std::optional<std::filesystem::path> pictures_dir();
std::optional<std::filesystem::path> documents_dir();

}  // namespace qel::os
