#include "qel/core/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace {

// Bytes and what they decode to, U+FFFD standing for each malformed sequence: a stray byte, or a
// lead byte with the continuation bytes it took.
const std::pair<std::string_view, std::u32string_view> kDecoded[] = {
    {"", U""},
    {std::string_view("a\0b", 3), std::u32string_view(U"a\0b", 3)},
    {"\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80", U"\u00E9\u4F60\U0001F600"},
    {"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
     U"\u007F\u0080\u07FF\u0800\uFFFF\U0010FFFF"},
    {"\x80\xBFz", U"\uFFFD\uFFFDz"},
    {"\xF8\xFF", U"\uFFFD\uFFFD"},
    {"\xE4\xBDz", U"\uFFFDz"},
    {"a\xF0\x9F\x98", U"a\uFFFD"},
    {"\xC1\xBF\xE0\x80\xAF", U"\uFFFD\uFFFD"},  // overlong
    {"\xED\xBF\xBFx", U"\uFFFDx"},              // surrogate
    {"\xF5\x80\x80\x80", U"\uFFFD"},            // beyond U+10FFFF
};

TEST(Utf8, DecodesAndValidatesByTheSameRules) {
  for (const auto& [bytes, decoded] : kDecoded) {
    const auto got = qel::decode_utf8(bytes);
    EXPECT_EQ(std::u32string(got.begin(), got.end()), decoded) << testing::PrintToString(bytes);
    // Valid exactly when nothing had to be replaced.
    EXPECT_EQ(qel::is_valid_utf8(bytes), decoded.find(U'\uFFFD') == std::u32string_view::npos)
        << testing::PrintToString(bytes);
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
