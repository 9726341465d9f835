// Start at logon: an XDG autostart entry "<name>.desktop" that runs the program's executable.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "qel/core/error.hpp"

namespace qel::os {

enum class Autostart { On, Off };

// On: writes the entry for the running executable, replacing one that exists (atomically: a
// temporary file renamed over it). Off: removes it; an absent entry is no failure. Errors read
// "<system message> (os error N)".
Result<void> set_autostart(std::string_view name, Autostart state);

// The entry's file, or an error when the autostart folder cannot be resolved.
Result<std::filesystem::path> autostart_entry_path(std::string_view name);

// The entry's text for `executable`. Fails for a path that is not valid UTF-8.
Result<std::string> autostart_entry_text(std::string_view display_name,
                                         const std::filesystem::path& executable);

// `path` as one quoted argument of an Exec key, escaped by the Desktop Entry rules (quoting,
// "%%" for a literal %, then the string escapes of the file format).
std::string desktop_exec_quote(std::string_view path);

// The full path of the running executable.
Result<std::filesystem::path> current_executable();

// Start at logon as a service of the program (the functions above, behind an interface so that
// tests can stand in for them).
class AutostartService {
 public:
  virtual ~AutostartService() = default;
  virtual Result<void> set(std::string_view name, Autostart state) = 0;
  virtual Result<std::filesystem::path> entry_path(std::string_view name) = 0;
};

// The platform's service (XDG autostart entries).
std::shared_ptr<AutostartService> make_autostart();

}  // namespace qel::os
