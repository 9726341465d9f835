/*
 * Table-driven tests feed labels, command names and scripts to the shell's functions and compare
 * the results with fixed values. Glob matching is tested alone first, since the window and webview
 * lists of the access rules hold such patterns. One shared rule set then drives the decision
 * table, where command name, origin, window and webview together pick the outcome. The last tests
 * cover the policy hash of the bridge script and the label handed to it.
 */
#include <gtest/gtest.h>

#include "qel/shell/config.hpp"
#include "qel/shell/page_bridge.hpp"

namespace qel::shell {
namespace {

TEST(GlobMatch, StarMatchesAnyRun) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star may match nothing, so `overlay-*` takes `overlay-`, but the dash is literal and
  // `overlay` fails. The match covers the whole text, so `main` refuses both `main2` and `mai`.
  const Case cases[] = {
      {"overlay-*", "overlay-0", true},
      {"overlay-*", "overlay-12", true},
      {"overlay-*", "overlay-", true},
      {"overlay-*", "overlay", false},
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"*", "", true},
      {"a*b*c", "a-xx-b-yy-c", true},
      {"a*b*c", "a-xx-c", false},
      {"*-0", "overlay-0", true},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

AccessRules rules() {
  AccessRules r;
  AccessEntry entry{ExecutionContext::Local, {"main", "overlay-*", "toast"}, {}};
  r.allowed["plugin:window|minimize"].push_back(entry);
  r.allowed["plugin:event|listen"].push_back(entry);
  // The second, equal entry shows that a command listed twice is still simply granted.
  r.allowed["plugin:event|listen"].push_back(entry);
  r.allowed["plugin:remote|only"].push_back(AccessEntry{ExecutionContext::Remote, {"*"}, {}});
  // The window list is empty here, so only the webview label can grant: window `other` passes
  // because its webview is `panel-view`.
  r.allowed["plugin:webview|by_view"].push_back(
      AccessEntry{ExecutionContext::Local, {}, {"panel-view"}});
  // Without the denied list this entry would grant the command to `main`, so the refusal expected
  // below can come only from that list.
  r.allowed["plugin:window|hide"].push_back(entry);
  r.denied.push_back("plugin:window|hide");
  return r;
}

TEST(CheckAccess, DecidesByNameOriginAndWindow) {
  const AccessRules r = rules();
  struct Case {
    const char* name;
    Origin origin;
    const char* window;
    const char* webview;
    AccessDecision decision;
  };
  using D = AccessDecision;
  // Names without the `plugin:` prefix need no entry and pass from any local window, but not from
  // a remote origin. Plugin commands need an entry whose context and labels both fit.
  const Case cases[] = {
      {"settings_get", Origin::Local, "toast", "toast", D::AppCommand},
      {"settings_get", Origin::Local, "unknown-window", "x", D::AppCommand},
      {"settings_get", Origin::Remote, "main", "main", D::Refused},
      {"plugin:window|minimize", Origin::Local, "main", "main", D::Granted},
      {"plugin:window|minimize", Origin::Local, "overlay-3", "overlay-3", D::Granted},
      {"plugin:window|minimize", Origin::Local, "overlay", "overlay", D::Refused},
      {"plugin:window|minimize", Origin::Local, "main2", "main2", D::Refused},
      {"plugin:window|minimize", Origin::Remote, "main", "main", D::Refused},
      {"plugin:window|show", Origin::Local, "main", "main", D::Refused},
      {"plugin:event|listen", Origin::Local, "toast", "toast", D::Granted},
      {"plugin:remote|only", Origin::Local, "main", "main", D::Refused},
      {"plugin:remote|only", Origin::Remote, "main", "main", D::Granted},
      {"plugin:webview|by_view", Origin::Local, "other", "panel-view", D::Granted},
      {"plugin:window|hide", Origin::Local, "main", "main", D::Refused},  // denied wins
      {"plugin:global-shortcut|register", Origin::Local, "main", "main", D::Refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_access(r, c.name, c.origin, c.window, c.webview), c.decision)
        << c.name << " from " << c.window;
  }
}

TEST(CheckAccess, TextsNameTheCommand) {
  EXPECT_EQ(acl_refusal_text("plugin:window|set_size"),
            "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(not_found_text("Settings_get"), "Command Settings_get not found");
}

TEST(PageBridge, HashSourceHasThePolicyForm) {
  const std::string source = csp_hash_source(page_bridge_source());
  // A SHA-256 digest has 32 bytes, which Base64 turns into 44 characters ending in one `=`. With
  // the 8 characters of `'sha256-` and the closing quote that makes 53.
  EXPECT_EQ(source.size(), 53u);
  EXPECT_TRUE(source.starts_with("'sha256-"));
  EXPECT_TRUE(source.ends_with("='"));
  // SHA-256 of "abc".
  EXPECT_EQ(csp_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(PageBridge, LabelIsPassedAsAJsonLiteral) {
  // Pasted in raw, this label would end the string and the call early. As a JSON literal its
  // quotes are escaped, so the script still ends in one call with one argument.
  const std::string script = page_bridge_script("x\"); alert(1); (\"");
  EXPECT_TRUE(script.starts_with(std::string(page_bridge_source())));
  EXPECT_TRUE(script.ends_with("(\"x\\\"); alert(1); (\\\"\");"));
}

}  // namespace
}  // namespace qel::shell
