#include "app/dictation/text_rules.hpp"

#include "qel/core/utf8.hpp"

namespace qel::app {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c != U'\t' && (c < 0x20 || (c >= 0x7F && c <= 0x9F)); }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // Front: skip white scalars; a malformed byte is not white space and ends the scan.
  std::size_t begin = 0;
  for (;;) {
    std::size_t next = begin;
    auto c = qel::decode_one(text, next);
    if (!c || !is_white_space(*c)) break;
    begin = next;
  }
  // Back: walk scalar starts from `begin`, remembering where the last non-white one ended.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    std::size_t next = i;
    auto c = qel::decode_one(text, next);
    if (!c) {
      next = i + 1;  // a stray byte counts as content
      end = next;
    } else if (!is_white_space(*c)) {
      end = next;
    }
    i = next;
  }
  return text.substr(begin, end - begin);
}

bool has_header_breaking_chars(std::string_view text) {
  for (unsigned char b : text) {
    if ((b < 0x20 && b != '\t') || b == 0x7F) return true;
  }
  return false;
}

std::string without_secret(std::string text, std::string_view secret) {
  if (secret.size() < 4) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
    at += 3;
  }
  return text;
}

std::string clean_service_text(std::string_view text, std::size_t max_chars) {
  std::u32string kept;
  bool cut = false;
  for (char32_t c : qel::decode_utf8(text)) {
    if (is_control(c)) continue;
    if (kept.size() == max_chars) {
      cut = true;
      break;
    }
    kept.push_back(c);
  }
  if (cut) kept += U"…";
  return qel::encode_utf8(kept);
}

}  // namespace qel::app
