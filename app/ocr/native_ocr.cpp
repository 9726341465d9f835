// The system OCR path: recogniser order, size check, banding and the repeat filter at seams.
#include "app/ocr/native_ocr.hpp"

#include <algorithm>
#include <exception>

#include "app/ocr/prescale.hpp"
#include "qel/core/log.hpp"
#include "qel/core/png.hpp"

namespace qel::app {
namespace {

// Turns PNG bytes into text lines through the SystemOcr that the caller passes in. run_native_ocr
// decodes once and cuts a tall image into overlapping bands; each band goes through
// native_ocr_image for scaling and then native_ocr_recognize, which asks for a recogniser anew.
// The lines of successive bands are merged in order through keep_unless_repeated, and the first
// band that fails ends the run with its error, discarding the lines kept so far.
constexpr std::string_view kLogTarget = "qel_lib::ocr";

// Needs top + rows to stay within the image. The copy then holds exactly width * rows * 4 bytes,
// which the unchecked dereference of from_pixels relies on.
core::RgbaImage band_of(const core::RgbaImage& image, std::uint32_t top, std::uint32_t rows) {
  const auto px = image.pixels();
  const std::size_t from = image.offset(0, top);
  const std::size_t len = static_cast<std::size_t>(image.width()) * rows * core::kRgbaBytesPerPixel;
  std::vector<std::uint8_t> copy(px.begin() + static_cast<std::ptrdiff_t>(from),
                                 px.begin() + static_cast<std::ptrdiff_t>(from + len));
  return *core::RgbaImage::from_pixels(image.width(), rows, std::move(copy));
}

// Drops `line` when it equals one of the last kRepeatWindow kept lines.
void keep_unless_repeated(std::vector<std::string>& kept, std::string line) {
  const std::size_t look = std::min(kept.size(), kNativeRepeatWindow);
  for (std::size_t i = 0; i < look; ++i) {
    if (kept[kept.size() - 1 - i] == line) return;
  }
  kept.push_back(std::move(line));
}

}  // namespace

OcrLines native_ocr_recognize(const core::RgbaImage& bitmap, SystemOcr& ocr) {
  std::unique_ptr<OcrRecognizer> recognizer = ocr.try_create_from_language("zh-Hans");
  if (!recognizer) recognizer = ocr.try_create_from_user_profile_languages();
  if (!recognizer) recognizer = ocr.try_create_from_language("en-US");
  if (!recognizer) return std::unexpected(std::string(kNoNativeEngineText));
  // An unreadable maximum counts as 0: every image with a side above 0 is refused.
  const std::uint32_t max_side = recognizer->max_image_dimension().value_or(0);
  // The bitmap is already prescaled when it comes from native_ocr_image, so an enlarged image is
  // measured at its enlarged size.
  if (bitmap.width() > max_side || bitmap.height() > max_side) {
    return std::unexpected(std::string(kNativeSizeLimitText));
  }
  return recognizer->recognize(bitmap);
}

OcrLines native_ocr_image(const core::RgbaImage& image, SystemOcr& ocr) {
  auto scaled = prescale_image(image, kNativeWidthLimitPx);
  if (!scaled) {
    qel::log::target(kLogTarget)
        ->warn("OCR preprocessing failed, using original image: {}", scaled.error().text());
    return native_ocr_recognize(image, ocr);
  }
  return native_ocr_recognize(*scaled, ocr);
}

OcrLines run_native_ocr(std::span<const std::uint8_t> png, SystemOcr& ocr) {
  try {
    auto image = core::decode_png(png);
    if (!image) return std::unexpected(std::move(image.error()));
    const std::uint32_t height = image->height();
    if (height <= kNativeBandRowsPx) return native_ocr_image(*image, ocr);
    std::vector<std::string> kept;
    // For 3000 rows the bands are 0 to 1799 and 1680 to 2999; the 120 shared rows let a text line
    // cut by one edge be whole in the next band. Another pass runs only while top + 1800 < height,
    // so height - top cannot wrap.
    for (std::uint32_t top = 0;; top += kNativeBandStepPx) {
      const std::uint32_t rows = std::min(kNativeBandRowsPx, height - top);
      auto lines = native_ocr_image(band_of(*image, top, rows), ocr);
      if (!lines) return std::unexpected(std::move(lines.error()));
      // Repeats inside one band are dropped too, not just those at a seam.
      for (auto& line : *lines) keep_unless_repeated(kept, std::move(line));
      if (top + rows >= height) return kept;
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

OcrLines run_native_ocr(std::span<const std::uint8_t> png) {
  return run_native_ocr(png, system_ocr());
}

}  // namespace qel::app
