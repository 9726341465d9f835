// The system OCR path with stand-in recognisers (recogniser order, size limit, bands, repeats at
// seams) and the Tesseract stand-in's own rules (language names, profile languages, line text).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/ocr/native_ocr.hpp"
#include "app/ocr/tesseract_ocr.hpp"
#include "qel/core/png.hpp"

namespace qel::app {
namespace {

using core::RgbaImage;

std::vector<std::uint8_t> png_of(std::uint32_t w, std::uint32_t h) {
  return *core::encode_png(RgbaImage::filled(w, h, 255, 255, 255));
}

// Recognisers for the tags in `installed`; each call hands out the next scripted answer.
class FakeSystemOcr final : public SystemOcr {
 public:
  // State common to the fake and the recognisers it hands out. They keep a reference to it, so the
  // fake must outlive them, and a test can still read the records once a recogniser is gone.
  struct Shared {
    std::vector<std::string> created;  // tags, "profile" for the profile languages
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bitmaps;
    // Indexed by the number of bitmaps seen so far, so the answers run on from band to band.
    std::vector<std::vector<std::string>> answers;
    // The default is well above the image sides used here, so nothing is refused unless a test
    // sets a limit. nullopt stands for a recogniser that cannot tell its limit.
    std::optional<std::uint32_t> max_side = 10000;
  };

  explicit FakeSystemOcr(std::vector<std::string> installed, bool profile)
      : installed_(std::move(installed)), profile_(profile) {}

  std::unique_ptr<OcrRecognizer> try_create_from_language(std::string_view tag) override {
    // A missing language returns null before anything is recorded, so `created` lists successful
    // creations and not attempts.
    if (std::find(installed_.begin(), installed_.end(), tag) == installed_.end()) return nullptr;
    shared.created.emplace_back(tag);
    return std::make_unique<Recognizer>(shared);
  }
  std::unique_ptr<OcrRecognizer> try_create_from_user_profile_languages() override {
    if (!profile_) return nullptr;
    shared.created.emplace_back("profile");
    return std::make_unique<Recognizer>(shared);
  }

  Shared shared;

 private:
  struct Recognizer final : OcrRecognizer {
    explicit Recognizer(Shared& s) : s(s) {}
    std::optional<std::uint32_t> max_image_dimension() const override { return s.max_side; }
    std::expected<std::vector<std::string>, std::string> recognize(
        const RgbaImage& bitmap) override {
      // Read before the bitmap is added, so the first call gets answer 0. Once the script runs
      // out, a call succeeds with no lines, which is enough for tests that look only at bitmap
      // sizes.
      const std::size_t call = s.bitmaps.size();
      s.bitmaps.emplace_back(bitmap.width(), bitmap.height());
      return call < s.answers.size() ? s.answers[call] : std::vector<std::string>{};
    }
    Shared& s;
  };
  std::vector<std::string> installed_;
  bool profile_;
};

TEST(OcrNative, RecogniserOrderChineseThenProfileThenEnglish) {
  struct Case {
    std::vector<std::string> installed;
    bool profile;
    std::string used;  // "" when none is available
  };
  // The second case fixes the middle of the order: English is installed, yet the profile languages
  // win. English is used only when both earlier choices give null.
  const Case cases[] = {
      {{"zh-Hans", "en-US"}, true, "zh-Hans"},
      {{"en-US"}, true, "profile"},
      {{"en-US"}, false, "en-US"},
      {{}, false, ""},
  };
  for (const auto& c : cases) {
    FakeSystemOcr ocr(c.installed, c.profile);
    auto out = native_ocr_recognize(RgbaImage::filled(10, 10, 0, 0, 0), ocr);
    if (c.used.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), kNoNativeEngineText);
      EXPECT_TRUE(ocr.shared.created.empty());
    } else {
      ASSERT_TRUE(out) << out.error();
      // Exactly one entry, so the search stops at the first recogniser it gets.
      EXPECT_EQ(ocr.shared.created, std::vector<std::string>{c.used});
    }
  }
}

TEST(OcrNative, ImagesLargerThanTheRecogniserTakesAreRefused) {
  struct Case {
    std::optional<std::uint32_t> max_side;
    std::uint32_t w, h;
    bool refused;
  };
  // The limit is inclusive and holds for each side on its own: 100 by 100 passes, while 101 on
  // either side is refused. An unknown limit refuses even a single pixel. These calls go straight
  // to native_ocr_recognize, so no scaling changes the sizes first.
  const Case cases[] = {{100, 100, 100, false},
                        {100, 101, 10, true},
                        {100, 10, 101, true},
                        {std::nullopt, 1, 1, true}};
  for (const auto& c : cases) {
    FakeSystemOcr ocr({"zh-Hans"}, false);
    ocr.shared.max_side = c.max_side;
    auto out = native_ocr_recognize(RgbaImage::filled(c.w, c.h, 0, 0, 0), ocr);
    EXPECT_EQ(!out, c.refused) << c.w << "x" << c.h;
    if (!out) {
      EXPECT_EQ(out.error(), kNativeSizeLimitText);
    }
  }
}

TEST(OcrNative, ImagesArePrescaledWithTheWidthLimit) {
  FakeSystemOcr ocr({"zh-Hans"}, false);
  ASSERT_TRUE(run_native_ocr(png_of(3000, 500), ocr));
  ASSERT_TRUE(run_native_ocr(png_of(600, 40), ocr));
  // 3000 columns shrink to 2400, a factor of 0.8, and the 500 rows become 400 with them. The small
  // image grows threefold, from 600 by 40 to 1800 by 120, and stays below 180 rows.
  EXPECT_EQ(ocr.shared.bitmaps,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2400, 400}, {1800, 120}}));
}

TEST(OcrNative, TallImagesInBandsWithRepeatsDropped) {
  struct Case {
    std::uint32_t height;
    std::vector<std::uint32_t> band_rows;  // as prescaled: a band under 180 rows becomes 180
  };
  // The heights fit bands that start 1680 rows apart. 1801 leaves 121 rows and 3500 leaves 140,
  // and both are enlarged to 180. 3600 leaves 240, which is enough to stay as it is.
  const Case cases[] = {
      {1800, {1800}}, {1801, {1800, 180}}, {3500, {1800, 1800, 180}}, {3600, {1800, 1800, 240}}};
  for (const auto& c : cases) {
    FakeSystemOcr ocr({"zh-Hans"}, false);
    ASSERT_TRUE(run_native_ocr(png_of(800, c.height), ocr));
    std::vector<std::uint32_t> rows;
    for (auto [w, h] : ocr.shared.bitmaps) rows.push_back(h);
    EXPECT_EQ(rows, c.band_rows) << c.height;
  }

  FakeSystemOcr ocr({"zh-Hans"}, false);
  // 2500 rows make two bands, one answer for each. The leading "i" repeats the last kept line and
  // is dropped without being added again. If it were added, "b" would be 9 lines back and would
  // stay.
  ocr.shared.answers = {
      {"a", "b", "c", "d", "e", "f", "g", "h", "i"},
      {"i", "b", "a", "j", "  "},  // "b" is 8 kept lines back: dropped; "a" is 9 back: kept
  };
  auto out = run_native_ocr(png_of(800, 2500), ocr);
  ASSERT_TRUE(out);
  // The blank line at the end is kept: this path neither trims nor filters, so callers have to
  // expect such lines.
  EXPECT_EQ(*out, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "a", "j",
                                            "  "}));
}

TEST(OcrNative, DecodeErrorsAreTheDecodersText) {
  FakeSystemOcr ocr({"zh-Hans"}, false);
  const std::vector<std::uint8_t> junk{1, 2, 3};
  auto out = run_native_ocr(junk, ocr);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("png decode failed")) << out.error();
}

TEST(OcrTesseract, LanguageNames) {
  // For most tags the part before the hyphen decides, so "en" and "en-US" agree. Chinese needs the
  // rest, because script or region chooses between simplified and traditional. Unknown and empty
  // tags give no name instead of a default.
  const std::map<std::string, std::optional<std::string>> cases{
      {"zh-Hans", "chi_sim"}, {"zh-CN", "chi_sim"}, {"zh-Hant", "chi_tra"},  {"zh-TW", "chi_tra"},
      {"en-US", "eng"},       {"en", "eng"},        {"de-DE", "deu"},        {"fr-CA", "fra"},
      {"ja-JP", "jpn"},       {"pt-BR", "por"},     {"xx-YY", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [tag, want] : cases) EXPECT_EQ(tesseract_language(tag), want) << tag;
}

TEST(OcrTesseract, ProfileLanguagesFromTheLocale) {
  struct Case {
    const char *language, *lc_all, *lc_messages, *lang;
    std::vector<std::string> want;
  };
  // The locale comes from LC_ALL or LC_MESSAGES before LANG, and an empty variable counts as
  // unset. Encoding and modifier are cut off and the underscore becomes a hyphen:
  // "fr_FR.UTF-8@euro" gives "fr-FR". Entries of LANGUAGE come first and the locale's own tag
  // last, unless it is already in the list.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "de_DE.UTF-8", {"de-DE"}},
      {nullptr, "fr_FR.UTF-8@euro", nullptr, "de_DE.UTF-8", {"fr-FR"}},
      {nullptr, "", "ja_JP.UTF-8", "de_DE.UTF-8", {"ja-JP"}},
      {"es:en_GB", nullptr, nullptr, "de_DE.UTF-8", {"es", "en-GB", "de-DE"}},
      {"es:de_DE", nullptr, nullptr, "de_DE.UTF-8", {"es", "de-DE"}},
      {"es", nullptr, nullptr, "C.UTF-8", {}},  // LANGUAGE is not read under the C locale
      {nullptr, nullptr, nullptr, "POSIX", {}},
      {nullptr, nullptr, nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    // Printing goes through a check because a null char pointer must not be streamed.
    EXPECT_EQ(profile_language_tags(c.language, c.lc_all, c.lc_messages, c.lang), c.want)
        << (c.lang ? c.lang : "(none)");
  }
}

TEST(OcrTesseract, LineText) {
  // A space goes only when both neighbours are Chinese characters or full-width punctuation. In
  // "价格 ： 100 元" the one before the colon is removed, while those around 100 stay. The newline at
  // the end is dropped, but a line of spaces alone is left as it is.
  const std::map<std::string, std::string> cases{
      {"今 天 天 气 很 好\n", "今天天气很好"},
      {"Hello world\n", "Hello world"},
      {"版本 2.0 发布 了\n", "版本 2.0 发布了"},  // spaces beside Latin text stay
      {"价格 ： 100 元", "价格： 100 元"},
      {"   ", "   "},
      {"", ""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(tesseract_line_text(raw), want) << raw;
}

// Two columns of eight lines each, side by side: the left column's lines all come before the
// right column's, and no line holds words of both.
TEST(OcrTesseract, TwoColumnsAreReadColumnByColumn) {
  const auto fixture =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "two_columns.png";
  std::ifstream in(fixture, std::ios::binary);
  ASSERT_TRUE(in) << fixture;
  const std::vector<std::uint8_t> png(std::istreambuf_iterator<char>(in), {});
  // The real Tesseract reads the fixture here in place of the scripted fake, so this covers the
  // page layout as well as the text.
  auto ocr = make_tesseract_ocr(tessdata_dir(), {});
  auto lines = run_native_ocr(png, *ocr);
  ASSERT_TRUE(lines) << lines.error();
  std::vector<std::string> texts;
  for (const auto& line : *lines) {
    // Lines made only of spaces come through run_native_ocr unchanged and would upset the count of
    // 16 and the fixed positions below.
    if (line.find_first_not_of(' ') != std::string::npos) texts.push_back(line);
  }
  ASSERT_EQ(texts.size(), 16u);
  EXPECT_EQ(texts.front(), "The first column starts here");
  // Index 7 is the last line of the left column and index 8 the first of the right. Reading
  // straight across the page would put text of the right column among the first eight.
  EXPECT_EQ(texts[7], "of text to be read next");
  EXPECT_EQ(texts[8], "Second column opens with this");
  EXPECT_EQ(texts.back(), "and this is the final line");
  // The phrases come from the first and last lines of each column, so a line that holds one from
  // each side was read across the gap.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const bool left = texts[i].find("column starts") != std::string::npos ||
                      texts[i].find("read next") != std::string::npos;
    const bool right = texts[i].find("Second column") != std::string::npos ||
                       texts[i].find("final line") != std::string::npos;
    EXPECT_FALSE(left && right) << texts[i];
  }
}

}  // namespace
}  // namespace qel::app
