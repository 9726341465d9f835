/*
 * Puts together the fixed start-up configuration of the shell. asset_record gathers the script
 * hash and the page list for an asset table, and build_shell_context merges that record with the
 * constants of the header into one ShellContext. The record and the finished configuration hold
 * only a pointer to the asset table, so the table must outlive both. The version is parsed before
 * anything is filled in, and a failure there ends the process, while a missing icon costs no more
 * than a warning.
 */
#include "app/shell_config/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "qel/core/log.hpp"
#include "qel/core/png.hpp"
#include "qel/shell/page_bridge.hpp"

namespace qel::app {

// Takes one part per turn off the front of rest: "0.10.7" gives 0, then 10 with "7" left over,
// then 7.
Result<shell::SemVer> parse_version(std::string_view text) {
  std::array<int, 3> parts{};
  std::string_view rest = text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (i < 2 && dot == std::string_view::npos)
      return fail("invalid version: " + std::string(text));
    if (i == 2 && dot != std::string_view::npos)
      return fail("invalid version: " + std::string(text));
    const bool digits =
        std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    // all_of is true for an empty range, so an empty part needs its own test. A leading zero is
    // refused unless the part is just "0": "0.10.7" passes and "0.010.7" fails.
    if (part.empty() || !digits || (part.size() > 1 && part.front() == '0')) {
      return fail("invalid version: " + std::string(text));
    }
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    // Only digits get this far, so what from_chars can still refuse is a number too large for an
    // int.
    if (ec != std::errc() || ptr != part.data() + part.size()) {
      return fail("invalid version: " + std::string(text));
    }
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return shell::SemVer{parts[0], parts[1], parts[2]};
}

shell::AccessRules page_access_rules() {
  shell::AccessRules rules;
  shell::AccessEntry entry;
  entry.context = shell::ExecutionContext::Local;
  entry.windows.assign(kPageWindowPatterns.begin(), kPageWindowPatterns.end());
  for (std::string_view name : kGrantedShellCommands)
    rules.allowed[std::string(name)].push_back(entry);
  rules.app_commands_checked = false;
  return rules;
}

shell::WindowOptions main_window_options() {
  shell::WindowOptions main;
  // The label has to match an entry of kPageWindowPatterns, or the grants made by
  // page_access_rules no longer cover this window.
  main.label = "main";
  main.page = "index.html";
  main.title = std::string(kProductName);
  main.size = {420, 660};
  main.min_size = shell::LogicalSize{360, 560};
  main.visibility = shell::Visibility::Shown;
  main.decorations = shell::Decorations::None;
  main.transparency = shell::Transparency::Opaque;
  main.stacking = shell::Stacking::Normal;
  main.resizing = shell::Resizing::Resizable;
  main.maximizing = shell::Maximizing::Allowed;
  main.focus = shell::Focus::Take;
  main.focusability = shell::Focusability::Focusable;
  main.taskbar = shell::TaskbarEntry::Shown;
  main.shadow = shell::Shadow::On;
  return main;
}

AssetRecord asset_record(const shell::AssetTable& assets) {
  AssetRecord record;
  record.assets = &assets;
  // The hash is computed from the bridge source itself, so a change to that script needs no
  // constant updated by hand.
  record.injected_hashes.push_back(shell::csp_hash_source(shell::page_bridge_source()));
  // The leading slash is dropped, so "/index.html" is recorded as "index.html", the form that
  // main.page uses too.
  for (std::string_view page : kPages) record.page_hashes[std::string(page.substr(1))] = {};
  return record;
}

namespace {
std::optional<shell::RgbaImage> load_default_icon(const shell::AssetTable* assets) {
  // Logs the reason and returns the empty result, so that each failing step below is a single
  // return.
  auto warn = [](const std::string& why) {
    log::target("qel_lib::shell")
        ->warn("failed to load the default window icon from the application icon resource: {}",
               why);
    return std::nullopt;
  };
  if (!assets) return warn("no asset table");
  for (const auto& key : assets->keys()) {
    // The first matching key in the order of keys() decides: if that logo cannot be unpacked or
    // decoded, the search ends without trying another.
    if (!key.starts_with("/assets/logo-") || !key.ends_with(".png")) continue;
    auto bytes = shell::brotli_decompress(*assets->find(key));
    if (!bytes) return warn(bytes.error().message());
    auto image = core::decode_png(*bytes);
    if (!image) return warn(image.error());
    return std::move(*image);
  }
  return warn("no logo in the asset table");
}
}  // namespace

ShellContext build_shell_context(AssetRecord record) {
  ShellContext context;
  auto version = parse_version(kVersion);
  if (!version) {
    // The version is a constant of this build: a parse failure is a build fault.
    log::target("qel_lib::shell")->error("{}", version.error().message());
    std::abort();
  }
  auto& config = context.config;
  config.identity.product_name = std::string(kProductName);
  config.identity.version = std::string(kVersion);
  config.identity.semver = *version;
  config.identity.identifier = std::string(kIdentifier);
  config.identity.description = std::string(kDescription);
  config.identity.package_name = std::string(kPackageName);
  config.identity.authors = "";
  config.windows.push_back(main_window_options());
  config.security.csp = std::string(kContentSecurityPolicy);
  config.security.injected_hashes = std::move(record.injected_hashes);
  config.security.page_hashes = std::move(record.page_hashes);
  config.access = page_access_rules();
  // Still valid after the two moves above, which emptied the hash containers and left this pointer
  // alone.
  config.assets = record.assets;
  context.default_window_icon = load_default_icon(record.assets);
  config.default_window_icon = context.default_window_icon;
  context.package = PackageInfo{std::string(kProductName), *version, "", std::string(kDescription),
                                std::string(kPackageName)};
  context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"};
  return context;
}

ShellContext shell_context_entry(AssetRecord record) {
  return build_shell_context(std::move(record));
}

}  // namespace qel::app
