// PNG files to 8-bit RGB images for the engine's tests and benchmarks (any bit depth, palette,
// grey or alpha; alpha is dropped, as the engine reads RGB).
#pragma once

#include <png.h>

#include <cstdio>
#include <filesystem>
#include <glintocr/image.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace glintocr::testing {

inline std::optional<RgbImage> load_png_rgb(const std::filesystem::path& path,
                                            std::string* error = nullptr) {
  auto fail = [&](std::string msg) -> std::optional<RgbImage> {
    if (error != nullptr) *error = path.string() + ": " + msg;
    return std::nullopt;
  };
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&img, path.c_str()) == 0) return fail(img.message);
  img.format = PNG_FORMAT_RGB;
  RgbImage out;
  out.width = img.width;
  out.height = img.height;
  out.pixels.resize(PNG_IMAGE_SIZE(img));
  // White background for any alpha, as a screenshot of a page would show it.
  png_color white{255, 255, 255};
  if (png_image_finish_read(&img, &white, out.pixels.data(), 0, nullptr) == 0) {
    std::string msg = img.message;
    png_image_free(&img);
    return fail(msg);
  }
  return out;
}

}  // namespace glintocr::testing
