/*
 * Turns login autostart on or off by writing or deleting one .desktop file. Switching on resolves
 * the folder, reads the running program's own path, builds the whole entry text in memory and only
 * then writes it, so a failure in an earlier step leaves an existing entry untouched. Switching
 * off needs just the entry's path. The steps report failure through Result, and nothing is kept in
 * memory between calls.
 */
#include <glib.h>

#include <system_error>

#include "qel/core/atomic_file.hpp"
#include "qel/core/os_error.hpp"
#include "qel/os/autostart.hpp"
#include "qel/os/folders.hpp"

namespace qel::os {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kEntryFileMode = 0644;

// Escapes of the file format's string values, applied after the Exec quoting.
std::string escape_string_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string desktop_exec_quote(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    // Inside a quoted argument these four need a backslash.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A literal percent sign would otherwise start a field code.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The backslashes added by the quoting are themselves escaped here: a$b is quoted as "a\$b" and
  // stored as "a\\$b", and one backslash in the path ends up as four. In the reverse order a
  // reader would undo the wrong layer first.
  return escape_string_value(quoted);
}

Result<std::string> autostart_entry_text(std::string_view display_name,
                                         const fs::path& executable) {
  const std::string& exe = executable.native();
  // A Linux path is raw bytes while the entry is UTF-8 text, so a path in another encoding is
  // refused, not mangled.
  if (!g_utf8_validate(exe.data(), static_cast<gssize>(exe.size()), nullptr)) {
    return fail("the executable's path is not valid UTF-8");
  }
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + escape_string_value(display_name) + "\n";
  text += "Exec=" + desktop_exec_quote(exe) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

Result<fs::path> autostart_entry_path(std::string_view name) {
  auto dir = autostart_dir();
  if (!dir) return fail("the autostart folder cannot be resolved (HOME is not set)");
  return *dir / (std::string(name) + ".desktop");
}

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec.value()));
  return exe;
}

Result<void> set_autostart(std::string_view name, Autostart state) {
  auto path = autostart_entry_path(name);
  if (!path) return fail(path.error());
  if (state == Autostart::Off) {
    std::error_code ec;
    fs::remove(*path, ec);  // false without an error when it was absent
    if (ec) return fail(os_error_text(ec.value()));
    return {};
  }
  auto exe = current_executable();
  if (!exe) return fail(exe.error());
  auto text = autostart_entry_text("Kestrune QEL", *exe);
  if (!text) return fail(text.error());
  return qel::write_file_atomically(*path, *text, kEntryFileMode);
}

}  // namespace qel::os
