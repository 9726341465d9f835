// Tesseract as the system OCR. Engines are expensive to load (70 to 180 ms for the Chinese data),
// so an idle one is kept per language set; a call takes it out of the cache and gives it back
// when done, and the cache lock is never held while an engine loads or recognises.
#include "app/ocr/tesseract_ocr.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "qel/core/log.hpp"
#include "qel/core/utf8.hpp"

namespace qel::app {
namespace {

namespace fs = std::filesystem;

// Implements the system OCR interfaces on Tesseract and maps language tags and locale variables to
// its data files. system_ocr builds one TesseractOcr from the environment; its create takes an
// idle engine from the shared EngineCache or loads one, and wraps it in a TesseractRecognizer. The
// recogniser owns that engine alone until its destructor gives it back. Recognised lines pass
// through tesseract_line_text, which removes line ends and the spaces between CJK characters.
constexpr std::string_view kLogTarget = "qel_lib::ocr";
constexpr const char* kDebianTessdataDir = "/usr/share/tesseract-ocr/5/tessdata";
// Screen text; without a resolution Tesseract assumes 70 and says so on stderr.
constexpr int kScreenPpi = 96;

struct TessDeleter {
  void operator()(tesseract::TessBaseAPI* api) const noexcept {
    api->End();
    delete api;
  }
};
using TessPtr = std::unique_ptr<tesseract::TessBaseAPI, TessDeleter>;

struct TextDeleter {
  // GetUTF8Text returns an array made with new[], which the default deleter of unique_ptr<char>
  // would release with the wrong form of delete.
  void operator()(char* text) const noexcept { delete[] text; }
};
using TessText = std::unique_ptr<char, TextDeleter>;

class EngineCache {
 public:
  // Removes the engine from the map, so two simultaneous calls for the same languages cannot get
  // the same one. Null means that none is idle and the caller has to load one.
  TessPtr take(const std::string& languages) {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(languages);
    if (it == idle_.end()) return nullptr;
    TessPtr api = std::move(it->second);
    idle_.erase(it);
    return api;
  }
  void give_back(const std::string& languages, TessPtr api) {
    // Clear drops the image and the recognition results but keeps the loaded language data, which
    // is what makes reuse cheap. It runs before the lock, while the engine still belongs to this
    // call alone.
    api->Clear();
    std::lock_guard lock(mutex_);
    // When the key is taken, api keeps its engine; as a parameter it is destroyed after the local
    // lock, so the slow release does not block other callers.
    if (!idle_.contains(languages)) idle_.emplace(languages, std::move(api));
    // a second idle engine of the same set is released after the unlock
  }

 private:
  std::mutex mutex_;
  std::map<std::string, TessPtr> idle_;
};

class TesseractRecognizer final : public OcrRecognizer {
 public:
  TesseractRecognizer(std::shared_ptr<EngineCache> cache, std::string languages, TessPtr api)
      : cache_(std::move(cache)), languages_(std::move(languages)), api_(std::move(api)) {}
  // Runs after a failed recognition as well, so the engine is reused either way. The shared
  // pointer keeps the cache alive even if the recogniser outlives the TesseractOcr that made it.
  // api_ must not be null, because give_back calls into it.
  ~TesseractRecognizer() override { cache_->give_back(languages_, std::move(api_)); }

  std::optional<std::uint32_t> max_image_dimension() const override {
    return kTesseractMaxImageDimensionPx;
  }

  std::expected<std::vector<std::string>, std::string> recognize(
      const core::RgbaImage& bitmap) override {
    if (bitmap.empty()) return std::vector<std::string>{};
    // SetImage takes int values, and the bytes per line are width * 4; the division by 4 keeps
    // that product from overflowing.
    if (bitmap.width() > INT_MAX / 4 || bitmap.height() > INT_MAX) {
      return std::unexpected(std::string("image is too large for Tesseract"));
    }
    const int width = static_cast<int>(bitmap.width());
    api_->SetImage(bitmap.pixels().data(), width, static_cast<int>(bitmap.height()),
                   static_cast<int>(core::kRgbaBytesPerPixel),
                   width * static_cast<int>(core::kRgbaBytesPerPixel));
    // Has to follow SetImage, because the resolution is set on the current image.
    api_->SetSourceResolution(kScreenPpi);
    // Automatic page segmentation: columns are found as blocks, and the iterator gives their
    // lines block by block in reading order (one block would merge lines across columns).
    api_->SetPageSegMode(tesseract::PSM_AUTO);
    if (api_->Recognize(nullptr) != 0) {
      return std::unexpected(std::string("Tesseract could not recognise the image"));
    }
    std::vector<std::string> lines;
    // The caller owns the iterator, but it reads results held by the engine. As a local it is gone
    // before the engine can be cleared and given back.
    std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
    if (!it || it->Empty(tesseract::RIL_TEXTLINE)) return lines;
    // The iterator already stands on the first line, so the body runs before Next. A continue in a
    // do-while loop jumps to the condition, so a skipped line still advances.
    do {
      TessText text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (!text) continue;  // a line without text is skipped
      lines.push_back(tesseract_line_text(text.get()));
    } while (it->Next(tesseract::RIL_TEXTLINE));
    return lines;
  }

 private:
  std::shared_ptr<EngineCache> cache_;
  std::string languages_;
  TessPtr api_;
};

class TesseractOcr final : public SystemOcr {
 public:
  TesseractOcr(fs::path data_dir, std::vector<std::string> profile_tags)
      : data_dir_(std::move(data_dir)),
        profile_tags_(std::move(profile_tags)),
        cache_(std::make_shared<EngineCache>()) {}

  std::unique_ptr<OcrRecognizer> try_create_from_language(std::string_view tag) override {
    auto code = tesseract_language(tag);
    if (!code) return nullptr;
    return create(*code);
  }

  std::unique_ptr<OcrRecognizer> try_create_from_user_profile_languages() override {
    // Takes the first tag, in order of preference, whose language is known and whose engine can be
    // created.
    for (const auto& tag : profile_tags_) {
      if (auto recognizer = try_create_from_language(tag)) return recognizer;
    }
    return nullptr;
  }

 private:
  bool installed(const std::string& code) const {
    std::error_code ec;
    // With the error_code form an unreadable path counts as not installed instead of throwing.
    return fs::is_regular_file(data_dir_ / (code + ".traineddata"), ec);
  }

  std::unique_ptr<OcrRecognizer> create(const std::string& code) {
    if (!installed(code)) return nullptr;
    // Like the system recognisers of other scripts, each one also reads Latin text.
    std::string languages = code;
    // "chi_sim" becomes "chi_sim+eng" when the English data is present. The complete string is
    // both the argument of Init and the cache key, so an engine is reused only for the same set.
    if (code != "eng" && installed("eng")) languages += "+eng";
    TessPtr api = cache_->take(languages);
    if (!api) {
      api.reset(new tesseract::TessBaseAPI());
      // Sends Tesseract's own messages to /dev/null. The setting is passed to Init so that it
      // already holds while the data loads, and the final false there permits debug variables.
      const std::vector<std::string> names{"debug_file"};
      const std::vector<std::string> values{"/dev/null"};
      if (api->Init(data_dir_.c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0,
                    &names, &values, false) != 0) {
        qel::log::target(kLogTarget)->warn("Tesseract could not load {}", languages);
        return nullptr;
      }
    }
    return std::make_unique<TesseractRecognizer>(cache_, std::move(languages), std::move(api));
  }

  const fs::path data_dir_;
  const std::vector<std::string> profile_tags_;
  std::shared_ptr<EngineCache> cache_;
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, so bytes above 127 have to be
  // converted to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "de_DE.UTF-8@euro" -> "de-DE"; nothing for C, POSIX and empty names.
std::optional<std::string> locale_tag(std::string_view name) {
  // The suffix is cut before the comparison, so "C.UTF-8" counts as C too.
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string tag(name);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

// Hangul syllables are outside these ranges, so the spaces between Korean words survive in
// tesseract_line_text.
bool is_cjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x2FDF) ||  // radicals
         (c >= 0x3000 && c <= 0x30FF) ||  // CJK punctuation, kana
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
         (c >= 0x20000 && c <= 0x3FFFF);
}

}  // namespace

fs::path tessdata_dir() {
  // An empty variable is treated like an unset one.
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) return prefix;
  return kDebianTessdataDir;
}

std::optional<std::string> tesseract_language(std::string_view tag) {
  const std::string t = lower_ascii(tag);
  // The part before the first separator picks the language: "en-US" gives "en" and then "eng".
  // Chinese is handled apart because its script matters: "zh-TW" and "zh-Hant" give chi_tra, while
  // "zh-Hans" and plain "zh" give chi_sim.
  const std::string primary = t.substr(0, t.find_first_of("-_"));
  if (primary == "zh") {
    const bool traditional =
        t.find("hant") != std::string::npos || t.find("-tw") != std::string::npos ||
        t.find("-hk") != std::string::npos || t.find("-mo") != std::string::npos;
    return traditional ? "chi_tra" : "chi_sim";
  }
  static const std::map<std::string, std::string, std::less<>> kCodes{
      {"ar", "ara"}, {"cs", "ces"}, {"da", "dan"}, {"de", "deu"}, {"el", "ell"}, {"en", "eng"},
      {"es", "spa"}, {"fi", "fin"}, {"fr", "fra"}, {"he", "heb"}, {"hi", "hin"}, {"hu", "hun"},
      {"id", "ind"}, {"it", "ita"}, {"ja", "jpn"}, {"ko", "kor"}, {"nb", "nor"}, {"nl", "nld"},
      {"nn", "nor"}, {"no", "nor"}, {"pl", "pol"}, {"pt", "por"}, {"ro", "ron"}, {"ru", "rus"},
      {"sv", "swe"}, {"th", "tha"}, {"tr", "tur"}, {"uk", "ukr"}, {"vi", "vie"},
  };
  auto it = kCodes.find(primary);
  if (it == kCodes.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> profile_language_tags(const char* language, const char* lc_all,
                                               const char* lc_messages, const char* lang) {
  const char* locale = nullptr;
  // The first value that is set and not empty wins, in the order LC_ALL, LC_MESSAGES, LANG.
  for (const char* v : {lc_all, lc_messages, lang}) {
    if (v && *v) {
      locale = v;
      break;
    }
  }
  const std::optional<std::string> locale_language = locale ? locale_tag(locale) : std::nullopt;
  std::vector<std::string> tags;
  auto add = [&](std::optional<std::string> tag) {
    if (tag && std::find(tags.begin(), tags.end(), *tag) == tags.end()) tags.push_back(*tag);
  };
  // glibc reads LANGUAGE only when a locale other than C is set.
  if (language && *language && locale_language) {
    // LANGUAGE is a colon-separated list in order of preference. "zh_CN:en" with LANG
    // "de_DE.UTF-8" gives zh-CN, en, de-DE.
    std::string_view rest = language;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      add(locale_tag(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The locale's own language comes last, as a fallback, and add ignores it if the list already
  // named it.
  add(locale_language);
  return tags;
}

std::string tesseract_line_text(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  const std::vector<char32_t> chars = decode_utf8(raw);
  std::u32string out;
  out.reserve(chars.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // Drops a single space with a CJK character on both sides: "中 文 OCR" becomes "中文 OCR", keeping
    // the space before the Latin word. Two spaces in a row both stay, because neither has CJK on
    // both sides.
    const bool between_cjk = chars[i] == U' ' && !out.empty() && is_cjk(out.back()) &&
                             i + 1 < chars.size() && is_cjk(chars[i + 1]);
    if (!between_cjk) out.push_back(chars[i]);
  }
  return encode_utf8(out);
}

std::unique_ptr<SystemOcr> make_tesseract_ocr(fs::path data_dir,
                                              std::vector<std::string> profile_tags) {
  return std::make_unique<TesseractOcr>(std::move(data_dir), std::move(profile_tags));
}

// The first call reads the environment and builds the object, and later changes to the variables
// have no effect. Initialisation of a local static is thread-safe, and the released pointer is not
// destroyed at exit, so the reference stays valid during shutdown.
SystemOcr& system_ocr() {
  // Kept for the life of the process, like the system's activation factories.
  static SystemOcr* const ocr =
      make_tesseract_ocr(tessdata_dir(),
                         profile_language_tags(std::getenv("LANGUAGE"), std::getenv("LC_ALL"),
                                               std::getenv("LC_MESSAGES"), std::getenv("LANG")))
          .release();
  return *ocr;
}

}  // namespace qel::app
