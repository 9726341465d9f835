// Stand-in for the screen capture, for tests: a virtual screen held in memory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qel/os/screen_capture.hpp"

namespace qel::os {

class FakeScreenCapture final : public ScreenCapture {
 public:
  // `screen` is the whole virtual screen, its top-left corner at (0, 0).
  explicit FakeScreenCapture(core::RgbaImage screen);

  // The area of `screen`; an area not wholly on it fails like a monitor that went away.
  Result<core::RgbaImage> capture(const ScreenArea& area) override;

  // Captures of areas whose left edge is `x` fail with `error` (nothing: they work again).
  void fail_at_x(std::int32_t x, std::optional<std::string> error);
  void set_screen(core::RgbaImage screen);
  int capture_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A screen of width x height whose pixel (x, y) is pattern_pixel(x, y): every area of it is
// told apart from every other by its pixels.
core::RgbaImage patterned_screen(std::uint32_t width, std::uint32_t height);
std::array<std::uint8_t, 4> pattern_pixel(std::uint32_t x, std::uint32_t y);

}  // namespace qel::os
