// Per-user folders (XDG base and user directories), the stand-ins for the known folders. The
// application's own configuration and data folders come from the window shell.
// Each function gives nothing when the folder cannot be resolved (no absolute base).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace qel::os {

// $XDG_CONFIG_HOME/autostart (else $HOME/.config/autostart).
std::optional<std::filesystem::path> autostart_dir();
// The user's Pictures and Documents folders (XDG user dirs).
std::optional<std::filesystem::path> pictures_dir();
std::optional<std::filesystem::path> documents_dir();

// The user's known folders as a service of the program (tests stand in for it).
class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  virtual std::optional<std::filesystem::path> pictures() const = 0;
  virtual std::optional<std::filesystem::path> documents() const = 0;
};

// The platform's folders (XDG user dirs).
std::shared_ptr<KnownFolders> make_known_folders();

}  // namespace qel::os
