/*
 * Decodes PNG bytes in memory into an RGBA image with libpng's simplified interface, reporting
 * libpng's message on failure.
 */
#include "qel/shell/tray.hpp"

#include <png.h>

#include <cstring>
#include <memory>

namespace qel::shell {

Result<RgbaImage> decode_png(const std::vector<std::uint8_t>& png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return fail(std::string("png decode failed: ") + image.message);
  }
  // The format must be chosen between the two read calls, since the buffer size depends on it: at
  // four bytes a pixel, a 2 by 3 image needs 24.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return fail("png decode failed: " + message);
  }
  return out;
}

}  // namespace qel::shell
