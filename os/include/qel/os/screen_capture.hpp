// Screen capture: the pixels of an area of the virtual screen, as 8-bit RGBA. Which areas are
// monitors is the window shell's knowledge (its monitor list); this service only reads pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <qel/core/error.hpp>
#include <qel/core/rgba_image.hpp>

namespace qel::os {

// An area of the virtual screen in physical pixels.
struct ScreenArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ScreenArea&, const ScreenArea&) = default;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // What `area` shows now, width x height pixels, alpha 255. Blocking; any thread, several
  // at once. An area that is empty or not wholly on the screen (a monitor that went away)
  // fails, as does any error of the display system; the process goes on either way.
  virtual Result<core::RgbaImage> capture(const ScreenArea& area) = 0;
};

// The platform's capture (X11: the root window through MIT-SHM, XGetImage as the fall-back, on
// a private connection to $DISPLAY per call).
std::shared_ptr<ScreenCapture> make_screen_capture();

}  // namespace qel::os
