// The shell configuration: the product's identity, the panel window the shell creates at start,
// the content-security policy, the build settings and icons, the embedded pages, and the pages'
// access to the shell's own commands. Everything here is fixed when the program is built.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/shell/assets.hpp"
#include "qel/shell/config.hpp"
#include "qel/shell/tray.hpp"

namespace qel::app {

inline constexpr std::string_view kProductName = "Kestrune QEL";
inline constexpr std::string_view kVersion = "0.10.7";
inline constexpr std::string_view kIdentifier = "io.kestrune.qel";
inline constexpr std::string_view kDescription = "Kestrune QEL desktop productivity application";
inline constexpr std::string_view kPackageName = "qel";

// The policy of every page: five directives joined by "; ".
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; connect-src 'self' ipc: http://ipc.localhost";

// The windows the page capability covers.
inline constexpr std::array<std::string_view, 6> kPageWindowPatterns{
    "main", "overlay-*", "preview", "recording", "result", "toast"};

// The shell commands granted to the pages: exactly those the pages and the bridge use.
inline constexpr std::array<std::string_view, 7> kGrantedShellCommands{
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:window|close",
    "plugin:window|hide",
    "plugin:window|minimize",
    "plugin:window|start_dragging",
    "plugin:window|internal_toggle_maximize"};

// The six pages, at the top of the page build.
inline constexpr std::array<std::string_view, 6> kPages{"/index.html",   "/overlay.html",
                                                        "/preview.html", "/result.html",
                                                        "/toast.html",   "/recording.html"};

struct BuildSettings {
  std::string frontend_dist = "./frontend";
  std::string dev_url = "http://localhost:1420/";  // never contacted by the built program
};

struct PackageInfo {
  std::string name;  // = product name
  shell::SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The record shell_context_entry is given: the asset table and the policy hashes.
struct AssetRecord {
  const shell::AssetTable* assets = nullptr;
  std::vector<std::string> injected_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
};

struct ShellContext {
  shell::ShellConfig config;
  PackageInfo package;
  BuildSettings build;
  std::vector<std::string> bundle_icons;
  std::optional<shell::RgbaImage> default_window_icon;
};

// "0.10.7" -> {0, 10, 7}; fails on anything but three dot-separated decimal numbers.
Result<shell::SemVer> parse_version(std::string_view text);

// The access rules of the page capability.
shell::AccessRules page_access_rules();

// The window "main" of the configured window list.
shell::WindowOptions main_window_options();

// The record for `assets`: the bridge's hash and an empty hash list for each page.
AssetRecord asset_record(const shell::AssetTable& assets);

// The full context. The default window icon is the brand logo of the asset table; when it
// cannot be loaded the warning is logged and the windows have no icon.
ShellContext build_shell_context(AssetRecord record);

// Entry of the context thread: builds the context from `record` (run starts it with an 8 MiB
// stack).
ShellContext shell_context_entry(AssetRecord record);

}  // namespace qel::app
