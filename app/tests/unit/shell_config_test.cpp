/*
 * Pins what the application hands to its shell: identity, content policy, the one configured
 * window, the page access rules, version parsing and the default icon. An AssetTable goes through
 * asset_record into build_shell_context, which yields the configuration and, if the table holds a
 * logo, the window icon. The access rules are fetched separately and put to shell::check_access,
 * so they need no context.
 */
#include <gtest/gtest.h>

#include "app/shell_config/config.hpp"

namespace qel::app {
namespace {

using shell::AccessDecision;
using shell::Origin;

TEST(ShellConfig, IdentityPolicyAndPanelWindow) {
  shell::AssetTable empty;
  ShellContext context = build_shell_context(asset_record(empty));
  const auto& c = context.config;
  EXPECT_EQ(c.identity.product_name, "Kestrune QEL");
  EXPECT_EQ(c.identity.semver, (shell::SemVer{0, 10, 7}));
  EXPECT_EQ(c.identity.identifier.size(), 15u);
  // Lengths stand in for the texts here, so an edit that makes the policy, the identifier or the
  // injected hash longer or shorter must be matched in these numbers.
  EXPECT_EQ(c.security.csp.size(), 145u);
  ASSERT_EQ(c.security.injected_hashes.size(), 1u);
  EXPECT_EQ(c.security.injected_hashes[0].size(), 53u);
  EXPECT_EQ(c.security.page_hashes.size(), 6u);
  // With an empty asset table each page still has its entry, only without hashes.
  for (const auto& [page, hashes] : c.security.page_hashes) EXPECT_TRUE(hashes.empty()) << page;
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& main = c.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Kestrune QEL");
  EXPECT_EQ(main.size, (shell::LogicalSize{420, 660}));
  EXPECT_EQ(main.min_size, (shell::LogicalSize{360, 560}));
  EXPECT_FALSE(main.position.has_value());
  EXPECT_EQ(main.decorations, shell::Decorations::None);
  EXPECT_EQ(main.taskbar, shell::TaskbarEntry::Shown);
  EXPECT_EQ(main.visibility, shell::Visibility::Shown);
  // No logo in an empty table: no window icon, and the context is still built.
  EXPECT_FALSE(context.default_window_icon.has_value());
}

TEST(ShellConfig, PageAccessRules) {
  const shell::AccessRules rules = page_access_rules();
  struct Case {
    const char* name;
    const char* window;
    AccessDecision decision;
  };
  using D = AccessDecision;
  // A plugin command needs a grant that covers the calling window, while a plain name such as
  // settings_get is left to the application whatever the local window is called. Window labels
  // must fit as a whole: overlay-0 and overlay-12 are covered, but overlay without a number and
  // main2 are not.
  const Case cases[] = {
      {"plugin:window|minimize", "main", D::Granted},
      {"plugin:window|hide", "main", D::Granted},
      {"plugin:window|close", "toast", D::Granted},
      {"plugin:window|start_dragging", "result", D::Granted},
      {"plugin:window|internal_toggle_maximize", "main", D::Granted},
      {"plugin:event|listen", "recording", D::Granted},
      {"plugin:event|listen", "preview", D::Granted},
      {"plugin:event|listen", "overlay-0", D::Granted},
      {"plugin:event|listen", "overlay-12", D::Granted},
      {"plugin:event|listen", "overlay", D::Refused},
      {"plugin:event|listen", "main2", D::Refused},
      {"plugin:window|show", "main", D::Refused},
      {"plugin:window|set_size", "result", D::Refused},
      {"plugin:webview|create_webview_window", "main", D::Refused},
      {"plugin:app|exit", "main", D::Refused},
      {"plugin:global-shortcut|register", "main", D::Refused},
      {"settings_get", "toast", D::AppCommand},
      {"settings_get", "recording", D::AppCommand},
      {"settings_get", "some-other-window", D::AppCommand},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::check_access(rules, c.name, Origin::Local, c.window, c.window), c.decision)
        << c.name << " from " << c.window;
  }
  // The origin alone changes the answer: the same command from the same window is an AppCommand
  // when local.
  EXPECT_EQ(shell::check_access(rules, "settings_get", Origin::Remote, "main", "main"), D::Refused);
}

TEST(ShellConfig, VersionParsing) {
  EXPECT_EQ(parse_version("0.10.7"), (shell::SemVer{0, 10, 7}));
  // Parsing takes exactly three numeric parts and nothing around them: a leading zero, an empty
  // part, a minus sign or a trailing space gives no value.
  for (const char* bad : {"", "0.10", "0.10.7.1", "a.b.c", "01.2.3", "1..3", "1.2.-3", "1.2.3 "}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
  }
}

TEST(ShellConfig, DefaultIconComesFromTheLogo) {
  shell::AssetTable table;
  // A 1x1 PNG.
  static const unsigned char png[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
      0xDA, 0x63, 0x64, 0xF8, 0xCF, 0x50, 0x0F, 0x00, 0x03, 0x86, 0x01, 0x80, 0x5A, 0x34,
      0x7D, 0x6B, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  // Assets are stored Brotli-compressed, so the logo has to be decompressed before it can be
  // decoded as a PNG.
  table.add("/assets/logo-abcd1234.png", shell::brotli_compress(png));
  ShellContext context = build_shell_context(asset_record(table));
  ASSERT_TRUE(context.default_window_icon.has_value());
  EXPECT_EQ(context.default_window_icon->width(), 1u);
  // One pixel of four RGBA bytes.
  EXPECT_EQ(context.default_window_icon->pixels().size(), 4u);
}

}  // namespace
}  // namespace qel::app
