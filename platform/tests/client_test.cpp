/*
 * Checks how the base address is chosen, how it is joined with gateway and path, how a path
 * segment is encoded and which credentials may be sent. The base address cases pass in two fake
 * lookups and note whether the second was asked. No request goes out.
 */
#include "qel/platform/client.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qel::platform {
namespace {

TEST(PlatformBaseUrl, SourcesInOrder) {
  const std::string builtin(builtin_platform_base());
  struct Case {
    const char* what;
    std::optional<std::string> env;
    std::optional<std::string> file;
    std::string expected;
    // False where the environment must settle the matter without a look at the file.
    bool file_asked;
  };
  const std::vector<Case> cases = {
      {"env trimmed, slashes gone", "  https://p.example//  ", "https://file", "https://p.example",
       false},
      {"env blank: the file", " \t\n ", "https://file//", "https://file//", true},
      {"env of slashes: empty, file not asked", "///", "https://file", "", false},
      {"env with unicode blanks", "\u3000https://p.example/\u00a0", std::nullopt,
       "https://p.example", false},
      {"env not UTF-8: the file", "https://p\xff", "https://file", "https://file", true},
      {"nothing: built in", std::nullopt, std::nullopt, builtin, true},
      {"slash before a multi-byte end stays", "https://p.example/\xc3\xa9", std::nullopt,
       "https://p.example/\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    bool asked = false;
    auto env = [&](const char* name) -> std::optional<std::string> {
      EXPECT_STREQ(name, "QEL_PLATFORM_BASE");
      return c.env;
    };
    auto file = [&](std::string_view name) -> std::optional<std::string> {
      EXPECT_EQ(name, "QEL_PLATFORM_BASE");
      asked = true;
      return c.file;
    };
    EXPECT_EQ(platform_base_url(env, file), c.expected) << c.what;
    EXPECT_EQ(asked, c.file_asked) << c.what;
  }
  EXPECT_TRUE(builtin.starts_with("https://"));
}

// All slashes at the end of the base go, so the path's own slash is not doubled.
TEST(PlatformClients, JoinBaseGatewayAndPath) {
  const auto account = new_account_client("https://p.example///");
  EXPECT_EQ(account.base_url, "https://p.example");
  EXPECT_EQ(account.request_limit_ms, 30'000);
  EXPECT_EQ(account_url(account, "/v1/identity/me/sessions"),
            "https://p.example/api/gateway/core-authn/v1/identity/me/sessions");
  const auto domain = new_domain_client("http://127.0.0.1:9/");
  EXPECT_EQ(domain.request_limit_ms, 90'000);
  EXPECT_EQ(domain_url(domain, "/v1/software/me/voice/dictate"),
            "http://127.0.0.1:9/api/gateway/domain-commerce/v1/software/me/voice/dictate");
}

// Encoding goes byte by byte, so é gives the two escapes %C3%A9. A segment that is just "." or
// ".." has its dots escaped too, since it would otherwise count as a step in the path; next to
// other characters dots stay.
TEST(PlatformClients, PathSegmentKeepsAnIdentifierInsideItsSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ses_01HZ-x.y~z", "ses_01HZ-x.y~z"},
      {"../../admin", "..%2F..%2Fadmin"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"100%", "100%25"},
      {"sp ace", "sp%20ace"},
      {"é", "%C3%A9"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(path_segment(in), out) << in;
}

TEST(PlatformClients, OnlyHeaderSafeCredentialsAreSendable) {
  for (std::string ok : {"dc_abc.DEF-123", "tok with space", "t\xc3\xa9"}) {
    EXPECT_TRUE(is_sendable_credential(ok)) << ok;
  }
  // The length is spelled out for the text with a zero byte, which would otherwise end at "a" and
  // be sendable. The last two are a control character beyond ASCII and a byte that is not UTF-8.
  for (std::string bad :
       {std::string(""), std::string("a\r\nX-Evil: 1"), std::string("a\tb"), std::string("a\0b", 3),
        std::string("a\x7f"), std::string("\xc2\x85"), std::string("\xff")}) {
    EXPECT_FALSE(is_sendable_credential(bad));
  }
}

}  // namespace
}  // namespace qel::platform
