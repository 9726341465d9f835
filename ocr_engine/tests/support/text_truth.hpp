// Truth files of the rendered OCR fixtures and the character error rate against them.
//
// A truth file (.tsv) holds one drawn line per row: x, y, width, height of the line's label box
// in image pixels, then the text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace glintocr::testing {

struct TruthLine {
  float x = 0, y = 0, width = 0, height = 0;
  std::string text;
};

inline std::vector<TruthLine> load_truth(const std::filesystem::path& tsv) {
  std::vector<TruthLine> lines;
  std::ifstream in(tsv);
  std::string row;
  while (std::getline(in, row)) {
    if (row.empty()) continue;
    std::istringstream fields(row);
    TruthLine line;
    std::string x, y, w, h;
    std::getline(fields, x, '\t');
    std::getline(fields, y, '\t');
    std::getline(fields, w, '\t');
    std::getline(fields, h, '\t');
    std::getline(fields, line.text);
    line.x = std::stof(x), line.y = std::stof(y), line.width = std::stof(w),
    line.height = std::stof(h);
    lines.push_back(std::move(line));
  }
  return lines;
}

// UTF-8 to code points; malformed bytes become U+FFFD one by one.
inline std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Text compared for the error rate: every run of white space becomes one space, ends trimmed.
// Spaces between Latin words matter; the recogniser's spacing around CJK text does not, so
// spaces next to a CJK character are dropped.
inline std::u32string normalise_for_cer(std::string_view s) {
  auto is_cjk = [](char32_t c) {
    return (c >= 0x3000 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF);
  };
  std::u32string in = code_points(s), out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char32_t c = in[i];
    const bool space = c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == 0x3000;
    if (!space) {
      out.push_back(c);
      continue;
    }
    std::size_t j = i;
    while (j + 1 < in.size() && (in[j + 1] == U' ' || in[j + 1] == U'\t' || in[j + 1] == U'\n'))
      ++j;
    const bool at_end = out.empty() || j + 1 >= in.size();
    if (!at_end && !is_cjk(out.back()) && !is_cjk(in[j + 1])) out.push_back(U' ');
    i = j;
  }
  return out;
}

inline std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] =
          std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Edit distance between the recognised and the true lines (each joined by a line break),
// divided by the length of the truth, after normalise_for_cer.
inline double character_error_rate(const std::vector<std::string>& recognised,
                                   const std::vector<std::string>& truth) {
  auto join = [](const std::vector<std::string>& lines) {
    std::u32string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i != 0) out.push_back(U'\n');
      out += normalise_for_cer(lines[i]);
    }
    return out;
  };
  const std::u32string r = join(recognised), t = join(truth);
  return t.empty() ? (r.empty() ? 0.0 : 1.0)
                   : static_cast<double>(edit_distance(r, t)) / static_cast<double>(t.size());
}

// The same rate with every white-space character removed first: what the characters alone score.
inline double character_error_rate_ignoring_spaces(const std::vector<std::string>& recognised,
                                                   const std::vector<std::string>& truth) {
  auto strip = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      std::string s;
      for (char c : l) {
        if (c != ' ' && c != '\t') s.push_back(c);
      }
      out.push_back(std::move(s));
    }
    return out;
  };
  return character_error_rate(strip(recognised), strip(truth));
}

}  // namespace glintocr::testing
