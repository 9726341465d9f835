// The default browser through GIO: g_app_info_launch_default_for_uri starts the handler of the
// address's scheme (the desktop entry's Exec, spawned directly) and returns.
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "qel/os/browser.hpp"

namespace qel::os {
namespace {

struct ErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
struct UriUnref {
  void operator()(GUri* u) const noexcept { g_uri_unref(u); }
};

// Judges the text of the host alone, without a name lookup. The parameter is a copy because it is
// lowered in place.
bool is_loopback(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8 as a dotted quad.
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
  return a == 127 && b <= 255 && c <= 255 && d <= 255;
}

class GioBrowser final : public BrowserLauncher {
 public:
  Result<void> open(std::string_view url) override {
    // Checked here as well, so a caller that skipped the check cannot get another address opened.
    if (auto ok = check_browser_address(url); !ok) return ok;
    // A string_view need not end in a zero byte, which the C function requires.
    const std::string text(url);
    GError* raw = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw)) {
      std::unique_ptr<GError, ErrorFree> error(raw);
      return fail(error ? std::string(error->message) : std::string("no browser could be started"));
    }
    return {};
  }
};

}  // namespace

Result<void> check_browser_address(std::string_view url) {
  for (unsigned char c : url) {
    // Also refuses a zero byte, at which the C string parsed below would end, leaving the rest of
    // the address unchecked. Bytes from 0x80 up pass this test.
    if (c <= 0x20 || c == 0x7F) return fail("the address holds white space or control characters");
  }
  const std::string text(url);
  GError* raw = nullptr;
  std::unique_ptr<GUri, UriUnref> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &raw));
  if (!uri) {
    std::unique_ptr<GError, ErrorFree> error(raw);
    return fail("the address is not a valid URL");
  }
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  if (!host || !*host) return fail("the address has no host");
  const std::string s = scheme ? scheme : "";
  if (g_ascii_strcasecmp(s.c_str(), "https") == 0) return {};
  if (g_ascii_strcasecmp(s.c_str(), "http") == 0 && is_loopback(host)) return {};
  return fail("only https addresses are opened (plain http only to this computer)");
}

std::shared_ptr<BrowserLauncher> make_browser_launcher() { return std::make_shared<GioBrowser>(); }

}  // namespace qel::os
