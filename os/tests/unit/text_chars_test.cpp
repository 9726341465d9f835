/*
 * Checks the conversion between UTF-8 and code points, and the mapping of a character to an X11
 * keysym. Malformed input is never an error: decoding puts U+FFFD in its place and goes on.
 */
#include <gtest/gtest.h>

#include <qel/os/text_chars.hpp>

namespace qel::os {
namespace {

TEST(DecodeUtf8, ScalarValuesAndMalformedInput) {
  struct Case {
    const char* name;
    std::string in;
    std::u32string out;
  };
  // Each malformed sequence here yields one replacement character, not one per byte: the four
  // bytes beyond U+10FFFF become a single U+FFFD, and the text after a bad sequence is kept.
  const Case cases[] = {
      {"ascii", "abc", U"abc"},
      {"two-byte", "caf\xC3\xA9", U"caf\u00E9"},
      {"cjk", "\xE4\xBD\xA0\xE5\xA5\xBD", U"\u4F60\u597D"},
      {"astral is one char", "\xF0\x9F\x98\x80!", U"\U0001F600!"},
      {"lone continuation", "a\x80z", U"a\uFFFDz"},
      {"truncated tail", "a\xE4\xBD", U"a\uFFFD"},
      {"overlong slash", "\xC0\xAF", U"\uFFFD"},
      {"surrogate", "\xED\xA0\x80x", U"\uFFFDx"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD"},
  };
  for (const auto& c : cases) {
    const auto got = decode_utf8(c.in);
    EXPECT_EQ(std::u32string(got.begin(), got.end()), c.out) << c.name;
  }
}

TEST(DecodeUtf8, RoundTripsThroughEncode) {
  const std::u32string text = U"a\u00E9\u4F60\U0001F600\t\n";
  const auto back = decode_utf8(encode_utf8(text));
  EXPECT_EQ(std::u32string(back.begin(), back.end()), text);
}

TEST(KeysymForChar, LatinDirectOthersUnicodeControlKeys) {
  EXPECT_EQ(keysym_for_char(U'a'), 0x61u);
  EXPECT_EQ(keysym_for_char(U'\u00E9'), 0xE9u);
  // Outside Latin-1 the keysym is the code point plus 0x01000000, so U+4F60 gives 0x01004F60.
  EXPECT_EQ(keysym_for_char(U'\u4F60'), 0x01004F60u);
  EXPECT_EQ(keysym_for_char(U'\U0001F600'), 0x0101F600u);
  EXPECT_EQ(keysym_for_char(U'\t'), 0xFF09u);
  EXPECT_EQ(keysym_for_char(U'\n'), 0xFF0Du);
  // NUL has no key, and 0 is X11's NoSymbol.
  EXPECT_EQ(keysym_for_char(U'\0'), 0u);
}

}  // namespace
}  // namespace qel::os
