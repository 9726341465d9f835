/*
 * Decides whether a page's command may run, and assembles a content security policy string. Access
 * is settled in stages: the kind of name and the origin of the call come first, then the deny
 * list, then the allowed entries, whose webview and window patterns go through the glob matcher.
 * The policy builder is independent of this and works from the configured text, the injected
 * hashes and an optional nonce. Nothing here keeps state between calls.
 */
#include <fmt/format.h>

#include <algorithm>

#include "qel/shell/config.hpp"

namespace qel::shell {

std::string acl_refusal_text(std::string_view full_name) {
  return fmt::format("Command {} not allowed by ACL", full_name);
}

std::string not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

// The whole text has to match, so "main" does not match "main-2" but "main-*" does. An empty
// pattern matches empty text alone, while "*" matches everything, including empty text.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative '*' matching with one backtrack point: linear enough for labels.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for nothing. On a later mismatch the matcher returns here and lets
      // it swallow one more character: "*ab" against "aab" fails at the second 'a', moves mark to
      // 1 and then matches.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {
constexpr std::string_view kPluginPrefix = "plugin:";
}  // namespace

AccessDecision check_access(const AccessRules& rules, std::string_view name, Origin origin,
                            std::string_view window_label, std::string_view webview_label) {
  if (!name.starts_with(kPluginPrefix)) {
    // Unless the rules ask for checks on app commands, a local call skips both lists. A remote
    // call to an app command is refused even if an entry lists it.
    if (origin == Origin::Local && !rules.app_commands_checked) return AccessDecision::AppCommand;
    if (origin == Origin::Remote) return AccessDecision::Refused;
  }
  // The deny list is read before the allowed entries, so a name found in both is refused.
  if (std::find(rules.denied.begin(), rules.denied.end(), name) != rules.denied.end()) {
    return AccessDecision::Refused;
  }
  auto it = rules.allowed.find(name);
  if (it == rules.allowed.end()) return AccessDecision::Refused;
  const ExecutionContext wanted =
      origin == Origin::Local ? ExecutionContext::Local : ExecutionContext::Remote;
  for (const AccessEntry& entry : it->second) {
    // A grant counts for its own context, so an entry for local pages never helps a remote one.
    if (entry.context != wanted) continue;
    for (const auto& pattern : entry.webviews) {
      if (glob_match(pattern, webview_label)) return AccessDecision::Granted;
    }
    for (const auto& pattern : entry.windows) {
      if (glob_match(pattern, window_label)) return AccessDecision::Granted;
    }
  }
  if (!name.starts_with(kPluginPrefix)) return AccessDecision::AppCommand;  // checked and granted
  return AccessDecision::Refused;
}

std::string csp_for_html(const SecurityConfig& security, std::string_view nonce) {
  // Rebuild the policy directive by directive, extending script-src only.
  std::string out;
  std::string_view rest = security.csp;
  bool script_seen = false;
  auto add_directive = [&](std::string directive) {
    if (!out.empty()) out += "; ";
    out += directive;
  };
  auto extras = [&] {
    std::string s;
    for (const auto& h : security.injected_hashes) s += " " + h;
    if (!nonce.empty()) s += fmt::format(" 'nonce-{}'", nonce);
    return s;
  };
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) continue;
    std::string directive(part);
    // The test includes the space so that script-src-elem is left alone. With nonce "abc" and no
    // hashes, "script-src 'self'" becomes "script-src 'self' 'nonce-abc'".
    if (part == "script-src" || part.starts_with("script-src ")) {
      directive += extras();
      script_seen = true;
    }
    add_directive(std::move(directive));
  }
  // Browsers stop applying default-src to scripts once script-src exists, so the added directive
  // has to name 'self' itself.
  if (!script_seen && (!security.injected_hashes.empty() || !nonce.empty())) {
    add_directive("script-src 'self'" + extras());
  }
  return out;
}

}  // namespace qel::shell
