// What the shell is given before its event loop starts: identity, the windows it creates at
// start, the security section and the access rules for the shell's own page commands.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/shell/tray.hpp"
#include "qel/shell/types.hpp"

namespace qel::shell {

class AssetTable;

struct SemVer {
  int major = 0;
  int minor = 0;
  int patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct Identity {
  std::string product_name;
  std::string version;  // text as configured; `semver` is its parsed form
  SemVer semver;
  std::string identifier;  // names the per-user folders
  std::string description;
  std::string package_name;
  std::string authors;
};

enum class ExecutionContext { Local, Remote };

struct AccessEntry {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;   // glob patterns over window labels; '*' = any run
  std::vector<std::string> webviews;  // glob patterns over web view labels
};

// Full shell command name ("plugin:window|minimize") -> entries; a name not in the map is not
// granted.
struct AccessRules {
  std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed;
  std::vector<std::string> denied;
  bool app_commands_checked = false;
};

enum class Origin { Local, Remote };

// "Command <name> not allowed by ACL"
std::string acl_refusal_text(std::string_view full_name);
// "Command <name> not found"
std::string not_found_text(std::string_view name);

bool glob_match(std::string_view pattern, std::string_view text);

enum class AccessDecision { AppCommand, Granted, Refused };

// Decides a page call by name: program commands (no "plugin:" prefix) from local pages go to the
// program; shell commands need an entry whose context matches and whose window pattern matches
// `window_label` (or web view pattern matches `webview_label`).
AccessDecision check_access(const AccessRules& rules, std::string_view name, Origin origin,
                            std::string_view window_label, std::string_view webview_label);

struct SecurityConfig {
  std::string csp;                           // the configured policy text
  std::vector<std::string> injected_hashes;  // "'sha256-...'" sources of the shell's scripts
  std::map<std::string, std::vector<std::string>> page_hashes;  // per page, empty here
};

// The policy for one HTML response: `csp` with the injected-script hashes and the nonce added to
// script-src ("'nonce-<nonce>'"); styles keep 'unsafe-inline' working, so no nonce goes there.
std::string csp_for_html(const SecurityConfig& security, std::string_view nonce);

struct ShellConfig {
  Identity identity;
  std::vector<WindowOptions> windows;  // created when the event loop starts
  SecurityConfig security;
  AccessRules access;
  const AssetTable* assets = nullptr;            // served under qel://app/; must outlive the shell
  std::optional<RgbaImage> default_window_icon;  // every window's icon; none: no icon
};

}  // namespace qel::shell
