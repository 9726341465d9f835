/*
 * Serves captures from an image held in memory. Each capture() takes a reference to the current
 * image under the lock and cuts the area out after releasing it, so a capture that overlaps
 * set_screen() finishes on the old image. The image is const, which lets several captures read it
 * at once. A separate pair of functions builds a patterned image whose pixels reveal their own
 * position.
 */
#include <algorithm>
#include <mutex>
#include <utility>

#include "qel/core/region.hpp"
#include "qel/os/fakes/screen_capture.hpp"

namespace qel::os {

struct FakeScreenCapture::State {
  mutable std::mutex mutex;
  std::shared_ptr<const core::RgbaImage> screen;
  std::optional<std::pair<std::int32_t, std::string>> failing;
  int captures = 0;
};

FakeScreenCapture::FakeScreenCapture(core::RgbaImage screen) : state_(std::make_shared<State>()) {
  set_screen(std::move(screen));
}

void FakeScreenCapture::set_screen(core::RgbaImage screen) {
  auto shared = std::make_shared<const core::RgbaImage>(std::move(screen));
  std::lock_guard lock(state_->mutex);
  state_->screen = std::move(shared);
}

// Holds one failing x at a time: a new call replaces the earlier one, and no error text clears it.
void FakeScreenCapture::fail_at_x(std::int32_t x, std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  if (error)
    state_->failing.emplace(x, std::move(*error));
  else
    state_->failing.reset();
}

int FakeScreenCapture::capture_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->captures;
}

Result<core::RgbaImage> FakeScreenCapture::capture(const ScreenArea& area) {
  std::shared_ptr<const core::RgbaImage> screen;
  {
    std::lock_guard lock(state_->mutex);
    // Counted before any check, so failed captures count too.
    ++state_->captures;
    // Matches the left edge alone and comes before the bounds check, so it also applies to areas
    // off the screen.
    if (state_->failing && state_->failing->first == area.x) return fail(state_->failing->second);
    screen = state_->screen;
  }
  // Widened to 64 bits because a 32-bit sum would wrap: x 10 with width 4294967295 would give 9
  // and pass as on the screen.
  const std::int64_t right = std::int64_t{area.x} + area.width;
  const std::int64_t bottom = std::int64_t{area.y} + area.height;
  if (area.width == 0 || area.height == 0 || area.x < 0 || area.y < 0 || right > screen->width() ||
      bottom > screen->height()) {
    return fail("area is not on the screen");
  }
  auto cut = core::crop_rgba(screen->pixels(), screen->width(), screen->height(),
                             core::RegionRect{area.x, area.y, area.width, area.height});
  if (!cut) return fail(core::to_string(cut.error()));
  return std::move(*cut);
}

// Red and green hold the low bytes of x and y, blue the next four bits of each. For x 300, y 513
// that is 44, 1 and 1 * 16 + 2 = 18. Colours are unique while both coordinates are below 4096.
std::array<std::uint8_t, 4> pattern_pixel(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
          static_cast<std::uint8_t>((x >> 8) * 16 + (y >> 8)), 255};
}

core::RgbaImage patterned_screen(std::uint32_t width, std::uint32_t height) {
  core::RgbaImage image = core::RgbaImage::filled(width, height, 0, 0, 0);
  auto px = image.pixels();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      auto p = pattern_pixel(x, y);
      std::copy(p.begin(), p.end(), px.begin() + static_cast<std::ptrdiff_t>(image.offset(x, y)));
    }
  }
  return image;
}

}  // namespace qel::os
