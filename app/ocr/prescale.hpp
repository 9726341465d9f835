// The OCR prescale: small text is enlarged, an optional width limit is enforced, and the image is
// always sharpened with a light unsharp mask. Pure: no state, any thread, calls may overlap.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qel/core/rgba_image.hpp"

namespace qel::app {

inline constexpr std::uint32_t kPrescaleTargetHeightPx = 180;
inline constexpr float kPrescaleMaxFactor = 3.0f;
inline constexpr std::uint32_t kPrescaleNarrowWidthPx = 700;
inline constexpr float kPrescaleNarrowFactor = 1.35f;
inline constexpr float kPrescaleKeepLow = 0.98f;
inline constexpr float kPrescaleKeepHigh = 1.02f;
inline constexpr float kUnsharpSigma = 0.55f;
inline constexpr int kUnsharpThreshold = 1;

enum class PrescaleErrorKind { DecodeFailed, EncodeFailed, Empty };

struct PrescaleError {
  PrescaleErrorKind kind = PrescaleErrorKind::Empty;
  std::string detail;  // the decoder's or encoder's text

  // "decode failed: {e}", "encode failed: {e}" or "image is empty".
  std::string text() const;
};

struct ScaledSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScaledSize&) const = default;
};

// The size the prescale gives a width x height image (both above 0); the same size when the
// factor stays within the no-resize band. A width limit of 0 or none is no limit.
ScaledSize prescale_size(std::uint32_t width, std::uint32_t height,
                         std::optional<std::uint32_t> width_limit);

// Separable Lanczos3 (vertical pass first, f32 accumulation, centre-aligned sample positions:
// output pixel i samples the source at (i + 0.5) * src / dst - 0.5).
core::RgbaImage resize_lanczos3(const core::RgbaImage& image, std::uint32_t width,
                                std::uint32_t height);

// Unsharp mask, sigma 0.55 over a 3-tap Gaussian with edge pixels repeated, threshold 1, every
// channel alpha included.
core::RgbaImage unsharpen(const core::RgbaImage& image);

// The prescale on decoded pixels (the built-in engine takes these without a PNG round trip).
std::expected<core::RgbaImage, PrescaleError> prescale_image(
    const core::RgbaImage& image, std::optional<std::uint32_t> width_limit);

// The prescale on PNG bytes; new PNG bytes (8-bit RGBA) or the error.
std::expected<std::vector<std::uint8_t>, PrescaleError> prescale_for_ocr(
    std::span<const std::uint8_t> png, std::optional<std::uint32_t> width_limit);

}  // namespace qel::app
