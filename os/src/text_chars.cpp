/*
 * Converts between UTF-8 and code points and maps characters to X keysyms, with 0 for those that
 * cannot be typed.
 */
#include <qel/core/utf8.hpp>
#include <qel/os/text_chars.hpp>

namespace qel::os {

std::vector<char32_t> decode_utf8(std::string_view utf8) { return qel::decode_utf8(utf8); }

std::string encode_utf8(std::u32string_view chars) { return qel::encode_utf8(chars); }

unsigned long keysym_for_char(char32_t c) {
  constexpr unsigned long kTab = 0xff09, kReturn = 0xff0d;
  if (c == U'\t') return kTab;
  if (c == U'\n') return kReturn;
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  // U+4F60, for example, gives 0x01004F60.
  return 0x01000000UL + c;
}

}  // namespace qel::os
