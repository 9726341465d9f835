/*
 * Checks the two Base64 encoders, the random tokens, the PKCE pair and the request ids. Results
 * that are fixed are compared with known vectors; random ones are checked for length, alphabet and
 * for differing from one another.
 */
#include "qel/platform/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qel::platform {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The standard form is padded with = to a multiple of four and the URL form is not, so "f" gives
// Zg== and Zg.
TEST(PlatformBase64, Rfc4648VectorsInBothAlphabets) {
  struct Case {
    std::string in, standard, url;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},  // the two alphabets differ exactly here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_standard(bytes_of(c.in)), c.standard) << c.in;
    EXPECT_EQ(base64_url(c.in), c.url) << c.in;
  }
}

// Unpadded Base64 needs 4n/3 characters rounded up: 1 byte gives 2, 2 give 3 and 48 give 64. Each
// length is drawn 50 times, since a wrong character would show only for some bytes.
TEST(PlatformRandom, TokensHaveTheirLengthsAndOnlyUrlSafeCharacters) {
  const std::vector<std::pair<std::size_t, std::size_t>> lengths = {
      {0, 0}, {1, 2}, {2, 3}, {3, 4}, {18, 24}, {24, 32}, {48, 64}};
  for (auto [bytes, chars] : lengths) {
    for (int i = 0; i < 50; ++i) {
      const std::string token = random_token(bytes);
      ASSERT_EQ(token.size(), chars) << bytes;
      EXPECT_EQ(token.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << token;
    }
  }
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.insert(random_state());
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(random_state().size(), 32u);
}

// The hash is taken over the verifier's characters, not over the bytes they encode. A SHA-256
// digest has 32 bytes, hence the 43 characters of the challenge.
TEST(PlatformRandom, PkceChallengeIsS256OfTheVerifierText) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  for (int i = 0; i < 20; ++i) {
    const PkcePair pair = pkce_pair();
    EXPECT_EQ(pair.verifier.size(), 64u);
    EXPECT_EQ(pair.challenge.size(), 43u);
    EXPECT_EQ(pair.challenge, pkce_challenge(pair.verifier));
  }
  EXPECT_NE(pkce_pair().verifier, pkce_pair().verifier);
}

TEST(PlatformRandom, RequestIdsAreFreshAndPrefixed) {
  const std::string a = new_request_id();
  const std::string b = new_request_id();
  // Four characters of prefix and 24 more, as many as 18 bytes give in the table above.
  EXPECT_EQ(a.size(), 28u);
  EXPECT_TRUE(a.starts_with("qel-"));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qel::platform
