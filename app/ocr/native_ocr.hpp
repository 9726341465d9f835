// The operating system's OCR as the second engine. The system classes it relies on are the two
// interfaces below; on this platform Tesseract stands in for them (tesseract_ocr.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ocr/glint_engine.hpp"
#include "qel/core/rgba_image.hpp"

namespace qel::app {

inline constexpr std::uint32_t kNativeBandRowsPx = 1800;
inline constexpr std::uint32_t kNativeBandStepPx = 1680;
inline constexpr std::size_t kNativeRepeatWindow = 8;
inline constexpr std::uint32_t kNativeWidthLimitPx = 2400;

// The system OCR here is Tesseract: what the user installs is its language data.
inline constexpr std::string_view kNoNativeEngineText =
    "no OCR engine available — install the Tesseract language data for Chinese or English "
    "(the Debian packages tesseract-ocr-chi-sim and tesseract-ocr-eng)";
inline constexpr std::string_view kNativeSizeLimitText = "image exceeds OCR engine size limit";

// One recogniser for one language.
class OcrRecognizer {
 public:
  virtual ~OcrRecognizer() = default;
  // The largest side it accepts; nothing when that cannot be read.
  virtual std::optional<std::uint32_t> max_image_dimension() const = 0;
  // The lines in reading order, or the system's error text.
  virtual std::expected<std::vector<std::string>, std::string> recognize(
      const core::RgbaImage& bitmap) = 0;
};

// The system's recognisers. Either may answer nothing: no recogniser is installed for it.
class SystemOcr {
 public:
  virtual ~SystemOcr() = default;
  virtual std::unique_ptr<OcrRecognizer> try_create_from_language(std::string_view tag) = 0;
  virtual std::unique_ptr<OcrRecognizer> try_create_from_user_profile_languages() = 0;
};

// The process's system OCR (Tesseract here), made on first use.
SystemOcr& system_ocr();

// One image: recogniser "zh-Hans", else the profile languages, else "en-US"; size check;
// recognition.
OcrLines native_ocr_recognize(const core::RgbaImage& bitmap, SystemOcr& ocr);

// One image or band: prescaled with the 2400-pixel width limit, then recognised.
OcrLines native_ocr_image(const core::RgbaImage& image, SystemOcr& ocr);

// Whole images up to 1800 rows, else bands 1680 apart; a band line equal to one of the last 8
// kept lines is dropped. Never throws.
OcrLines run_native_ocr(std::span<const std::uint8_t> png, SystemOcr& ocr);
OcrLines run_native_ocr(std::span<const std::uint8_t> png);

}  // namespace qel::app
