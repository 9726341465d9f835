/*
 * Resolves per-user folders by two routes: the autostart folder from environment variables,
 * pictures and documents from GLib's user directory lookup. Each yields nullopt when its source
 * gives nothing usable, and no folder is created or checked for existence.
 */
#include <glib.h>

#include <cstdlib>
#include <string>

#include "qel/os/folders.hpp"

namespace qel::os {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // relative XDG values are to be ignored
  return p;
}

std::optional<fs::path> base(const char* xdg_var, const char* home_suffix) {
  if (auto p = absolute_env(xdg_var)) return p;
  // With XDG_CONFIG_HOME unset and HOME=/home/u this gives /home/u/.config; a relative HOME counts
  // as unset.
  if (auto home = absolute_env("HOME")) return *home / home_suffix;
  return std::nullopt;
}

std::optional<fs::path> special(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  if (!dir || !*dir) return std::nullopt;
  return fs::path(dir);
}

}  // namespace

std::optional<fs::path> autostart_dir() {
  auto dir = base("XDG_CONFIG_HOME", ".config");
  if (!dir) return std::nullopt;
  return *dir / "autostart";
}

std::optional<fs::path> pictures_dir() { return special(G_USER_DIRECTORY_PICTURES); }

std::optional<fs::path> documents_dir() { return special(G_USER_DIRECTORY_DOCUMENTS); }

}  // namespace qel::os
