#include "qel/os/folders.hpp"

#include <glib.h>

#include <cstdlib>
#include <string>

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
  if (auto home = absolute_env("HOME")) return *home / home_suffix;
  return std::nullopt;
}

std::optional<fs::path> joined(std::optional<fs::path> dir, std::string_view app_id) {
  if (!dir || app_id.empty()) return std::nullopt;
  return *dir / std::string(app_id);
}

std::optional<fs::path> special(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  if (!dir || !*dir) return std::nullopt;
  return fs::path(dir);
}

}  // namespace

std::optional<fs::path> app_config_dir(std::string_view app_id) {
  return joined(base("XDG_CONFIG_HOME", ".config"), app_id);
}

std::optional<fs::path> app_data_dir(std::string_view app_id) {
  return joined(base("XDG_DATA_HOME", ".local/share"), app_id);
}

std::optional<fs::path> app_local_data_dir(std::string_view app_id) {
  auto dir = app_data_dir(app_id);
  if (!dir) return std::nullopt;
  return *dir / "webview";
}

std::optional<fs::path> autostart_dir() {
  auto dir = base("XDG_CONFIG_HOME", ".config");
  if (!dir) return std::nullopt;
  return *dir / "autostart";
}

std::optional<fs::path> pictures_dir() { return special(G_USER_DIRECTORY_PICTURES); }

std::optional<fs::path> documents_dir() { return special(G_USER_DIRECTORY_DOCUMENTS); }

}  // namespace qel::os
