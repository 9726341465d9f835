/*
 * Checks the order in which tray_image picks its source: the given PNG if it decodes, else the
 * default icon if it has pixels, else one transparent pixel.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/core/tray.hpp"
#include "app/core/tray_icon.hpp"

namespace qel::app {
namespace {

// Needs an image with at least one pixel, as the four bytes are read unchecked.
std::vector<int> first_pixel(const core::RgbaImage& image) {
  const auto p = image.pixels();
  return {p[0], p[1], p[2], p[3]};
}

TEST(TrayImage, TheBuiltInPngThenTheDefaultWindowIconThenATransparentDot) {
  const std::vector<std::uint8_t> broken{0x89, 'P', 'N', 'G', 0, 1, 2};
  const auto icon = core::RgbaImage::filled(16, 16, 10, 20, 30, 255);
  struct Case {
    const char* what;
    std::span<const std::uint8_t> png;
    std::optional<core::RgbaImage> default_icon;
    std::uint32_t width, height;
  };
  // The first case also passes the 16x16 icon, so 512 proves that a readable PNG wins. An empty
  // default icon counts as none.
  const Case cases[] = {
      {"built-in PNG", tray_icon_png(), icon, 512, 512},
      {"broken PNG, default icon", broken, icon, 16, 16},
      {"broken PNG, no default icon", broken, std::nullopt, 1, 1},
      {"broken PNG, empty default icon", broken, core::RgbaImage{}, 1, 1},
  };
  for (const auto& c : cases) {
    const auto image = tray_image(c.png, c.default_icon);
    EXPECT_EQ(image.width(), c.width) << c.what;
    EXPECT_EQ(image.height(), c.height) << c.what;
  }
  EXPECT_EQ(first_pixel(tray_image(broken, icon)), (std::vector<int>{10, 20, 30, 255}));
  EXPECT_EQ(first_pixel(tray_image(broken, std::nullopt)), (std::vector<int>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace qel::app
