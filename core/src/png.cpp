/*
 * Converts between RGBA images in memory and PNG bytes with libpng's simplified API. Each
 * direction fills a zeroed descriptor, runs the conversion and returns either the result or an
 * error text. That text is copied out before the descriptor is released.
 */
#include "qel/core/png.hpp"

#include <png.h>

#include <cstring>

namespace qel::core {

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image,
                                                                 PngEffort effort) {
  if (image.empty()) return std::unexpected(std::string("cannot encode an empty image"));

  // The simplified write API keeps libpng's longjmp error handling inside libpng.
  png_image desc;
  // libpng requires the descriptor to be zeroed, its opaque pointer above all, and the version to
  // be set before use.
  std::memset(&desc, 0, sizeof desc);
  desc.version = PNG_IMAGE_VERSION;
  desc.width = image.width();
  desc.height = image.height();
  desc.format = PNG_FORMAT_RGBA;
  if (effort == PngEffort::Fast) desc.flags |= PNG_IMAGE_FLAG_FAST;

  // One encoding into a buffer of the worst-case size, then trimmed, rather than encoding twice.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(desc);
  std::vector<std::uint8_t> out(size);
  const int ok =
      png_image_write_to_memory(&desc, out.data(), &size, /*convert_to_8_bit=*/0,
                                image.pixels().data(), /*row_stride=*/0, /*colormap=*/nullptr);
  if (ok == 0) {
    std::string message = desc.message[0] != '\0' ? desc.message : "png encoding failed";
    png_image_free(&desc);
    return std::unexpected(std::move(message));
  }
  png_image_free(&desc);
  out.resize(size);
  out.shrink_to_fit();
  return out;
}

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  png_image desc;
  std::memset(&desc, 0, sizeof desc);
  desc.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&desc, png.data(), png.size()) == 0) {
    std::string message = std::string("png decode failed: ") + desc.message;
    png_image_free(&desc);
    return std::unexpected(std::move(message));
  }
  // Set after the header is read, since that step stores the file's own format here; libpng then
  // converts grey, palette and other files to RGBA.
  desc.format = PNG_FORMAT_RGBA;
  // The dimensions come from the PNG header, so their byte count is checked before anything is
  // allocated for them.
  auto bytes = rgba_byte_count(desc.width, desc.height);
  if (!bytes) {
    png_image_free(&desc);
    return std::unexpected(std::string("png decode failed: image too large"));
  }
  std::vector<std::uint8_t> pixels(*bytes);
  if (png_image_finish_read(&desc, /*background=*/nullptr, pixels.data(), /*row_stride=*/0,
                            /*colormap=*/nullptr) == 0) {
    std::string message = std::string("png decode failed: ") + desc.message;
    png_image_free(&desc);
    return std::unexpected(std::move(message));
  }
  // The pixel buffer was sized with rgba_byte_count for these same dimensions, which is what the
  // unchecked dereference relies on.
  return std::move(*RgbaImage::from_pixels(desc.width, desc.height, std::move(pixels)));
}

}  // namespace qel::core
