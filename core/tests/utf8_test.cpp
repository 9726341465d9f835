#include "qel/core/utf8.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  std::string in;
  std::u32string decoded;  // with U+FFFD for each malformed sequence
};

const Case kCases[] = {
    {"empty", "", U""},
    {"ascii and NUL", std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
    {"two, three and four bytes", "\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80",
     U"\u00E9\u4F60\U0001F600"},
    {"the edges", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
     U"\u007F\u0080\u07FF\u0800\uFFFF\U0010FFFF"},
    {"lone continuation", "a\x80z", U"a\uFFFDz"},
    {"invalid lead bytes", "\xF8\xFF", U"\uFFFD\uFFFD"},
    {"lead cut short by ASCII", "\xE4\xBDz", U"\uFFFDz"},
    {"truncated at the end", "a\xF0\x9F\x98", U"a\uFFFD"},
    {"overlong two bytes", "\xC0\xAF", U"\uFFFD"},
    {"overlong three bytes", "\xE0\x80\xAF", U"\uFFFD"},
    {"surrogate", "\xED\xA0\x80x", U"\uFFFDx"},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD"},
};

TEST(Utf8, DecodesAndValidatesByTheSameRules) {
  for (const auto& c : kCases) {
    const auto got = qel::decode_utf8(c.in);
    EXPECT_EQ(std::u32string(got.begin(), got.end()), c.decoded) << c.name;
    // Valid exactly when nothing had to be replaced.
    EXPECT_EQ(qel::is_valid_utf8(c.in), c.decoded.find(U'\uFFFD') == std::u32string::npos)
        << c.name;
  }
}

TEST(Utf8, DecodeOneAdvancesOnlyPastAWholeScalar) {
  const std::string text = "a\xE4\xBD\xA0\xED\xA0\x80";
  std::size_t i = 0;
  EXPECT_EQ(qel::decode_one(text, i), U'a');
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(qel::decode_one(text, i), U'\u4F60');
  EXPECT_EQ(i, 4u);
  EXPECT_EQ(qel::decode_one(text, i), std::nullopt);  // a surrogate
  EXPECT_EQ(i, 4u);
  i = text.size();
  EXPECT_EQ(qel::decode_one(text, i), std::nullopt);
  EXPECT_EQ(i, text.size());
}

TEST(Utf8, EncodeRoundTripsScalarsAndReplacesTheRest) {
  const std::u32string text = U"a\u00E9\u4F60\U0001F600\U0010FFFF\t";
  const auto back = qel::decode_utf8(qel::encode_utf8(text));
  EXPECT_EQ(std::u32string(back.begin(), back.end()), text);
  const std::u32string not_scalars = {0xD800, 0x110000, 0xFFFFFFFF};
  EXPECT_EQ(qel::encode_utf8(not_scalars), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
