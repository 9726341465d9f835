// Character-level helpers for typing text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel::os {

// Unicode scalar values of `utf8`; each malformed sequence becomes one U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view utf8);
std::string encode_utf8(std::u32string_view chars);

// The X keysym that produces `c` (Latin-1 directly, others as 0x01000000 + code point; Tab and
// line feed as the Tab and Return keys). 0 for NUL and for values that are no scalar value.
unsigned long keysym_for_char(char32_t c);

}  // namespace qel::os
