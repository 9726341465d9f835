/*
 * Converts between UTF-8 bytes and Unicode scalar values. Validation and both decoders share one
 * scanner, which reports a scalar or the length of a malformed piece, and they differ in how they
 * treat the latter: fail, stay in place, or substitute U+FFFD. Encoding applies the same
 * substitution to values that are not scalars.
 */
#include "qel/core/utf8.hpp"

namespace qel {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Scanned {
  std::optional<char32_t> scalar;
  std::size_t bytes = 1;  // taken: the whole sequence, or the malformed part of it
};

// Reads the sequence at `i` (i < text.size()).
Scanned scan(std::string_view text, std::size_t i) noexcept {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {lead, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  // The smallest value that needs this length. It exposes overlong forms: C0 AF decodes to 0x2F,
  // below 0x80, and is refused.
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {std::nullopt, 1};  // a continuation byte or an invalid lead byte
  }
  std::size_t got = 1;
  while (got < len && i + got < text.size()) {
    const auto b = static_cast<unsigned char>(text[i + got]);
    // The byte that breaks the sequence is not taken, so it is read afresh: E2 82 41 yields one
    // malformed piece of 2 bytes, then `A`.
    if ((b & 0xC0) != 0x80) break;
    cp = (cp << 6) | (b & 0x3F);
    ++got;
  }
  if (got < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {std::nullopt, got};
  }
  return {cp, len};
}

bool is_scalar(char32_t c) noexcept { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const Scanned s = scan(text, i);
    if (!s.scalar) return false;
    i += s.bytes;
  }
  return true;
}

// Moves `index` past the sequence only on success. At the end of the text or on malformed input it
// stays, so a caller looping on it must advance or stop by itself.
std::optional<char32_t> decode_one(std::string_view text, std::size_t& index) noexcept {
  if (index >= text.size()) return std::nullopt;
  const Scanned s = scan(text, index);
  if (s.scalar) index += s.bytes;
  return s.scalar;
}

std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  // Each scan takes at least one byte, so there are never more scalars than bytes.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Scanned s = scan(text, i);
    out.push_back(s.scalar.value_or(kReplacement));
    i += s.bytes;
  }
  return out;
}

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) {
    if (!is_scalar(c)) c = kReplacement;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // U+00E9 becomes C3 A9: the top bits go in the lead byte, the low six in the continuation
      // byte.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // U+1F600 becomes F0 9F 98 80.
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace qel
