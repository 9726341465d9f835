// Tesseract 5 in process as the system OCR: language tags mapped to Tesseract's data sets, the
// user's locale languages as the profile languages, and a guarded cache of idle engines.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ocr/native_ocr.hpp"

namespace qel::app {

// The largest side the stand-in accepts (Tesseract itself takes more, at a cost in time and
// memory that no screen region needs).
inline constexpr std::uint32_t kTesseractMaxImageDimensionPx = 10000;

// $TESSDATA_PREFIX when set, else Debian's folder of Tesseract 5 data.
std::filesystem::path tessdata_dir();

// Tesseract's data set for a language tag ("zh-Hans" -> "chi_sim", "en-US" -> "eng", "de_DE"
// -> "deu"); nothing for a language it has no name for.
std::optional<std::string> tesseract_language(std::string_view tag);

// The user's languages in order, from LANGUAGE (a colon list, used unless the locale is C or
// POSIX), then the first of LC_ALL, LC_MESSAGES and LANG; encodings and modifiers dropped,
// "_" written as "-".
std::vector<std::string> profile_language_tags(const char* language, const char* lc_all,
                                               const char* lc_messages, const char* lang);

// A line as Tesseract gives it, made into the line's text: the line break at its end dropped,
// and the spaces Tesseract puts between two CJK characters removed.
std::string tesseract_line_text(std::string_view raw);

// The stand-in over the data in `data_dir`, with the profile languages given.
std::unique_ptr<SystemOcr> make_tesseract_ocr(std::filesystem::path data_dir,
                                              std::vector<std::string> profile_tags);

}  // namespace qel::app
