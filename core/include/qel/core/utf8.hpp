// The one UTF-8 reader and writer. Scalar values only: overlong forms, surrogates (U+D800 to
// U+DFFF) and values beyond U+10FFFF are malformed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

bool is_valid_utf8(std::string_view text) noexcept;

// The scalar value of the sequence starting at `index`, moving `index` past it; nothing (and
// `index` unchanged) when that sequence is malformed or `index` is at or past the end.
std::optional<char32_t> decode_one(std::string_view text, std::size_t& index) noexcept;

// The scalar values of `text`; each malformed sequence (a lead byte with the continuation bytes it
// took, or a stray byte) becomes one U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text);

// UTF-8 of `chars`; a value that is no scalar value is written as U+FFFD.
std::string encode_utf8(std::u32string_view chars);

}  // namespace qel
