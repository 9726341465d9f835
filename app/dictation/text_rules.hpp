// Text rules of the dictation: Unicode white-space trimming, the key's header safety and the
// cleaning of texts that come from the transcription service before a user sees them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::app {

// `text` without Unicode white space (White_Space property) at either end.
std::string_view trim_white_space(std::string_view text);
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// A key goes into a request header: control characters other than tab (C0, DEL) would end or
// split it.
bool has_header_breaking_chars(std::string_view text);

// A text that may echo the request (a server that quotes the header it refused) loses the key:
// each occurrence becomes "***". Keys shorter than four characters are left alone.
std::string without_secret(std::string text, std::string_view secret);

inline constexpr std::size_t kServiceTextMaxChars = 300;

// A text from the service made fit for a toast: control characters (C0 other than tab, DEL, C1)
// removed, malformed UTF-8 replaced, cut to `max_chars` characters with "…" when longer.
std::string clean_service_text(std::string_view text, std::size_t max_chars = kServiceTextMaxChars);

}  // namespace qel::app
