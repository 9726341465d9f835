// A desk for the scrolling capture: one monitor whose viewport shows a page that the wheel
// scrolls, on a virtual clock that the session's waits move on. Pointer, wheel and grabs are
// recorded; each failure the session must survive can be switched on.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/scroll_capture.hpp"
#include "qel/core/rgba_image.hpp"
#include "qel/os/input.hpp"
#include "qel/os/screen_capture.hpp"

namespace qel::app::testing {

// A pixel of the page: noise that differs from row to row and from every few columns, so no
// two stretches of the page look alike.
inline std::array<std::uint8_t, 4> page_pixel(std::uint32_t x, std::uint32_t y) {
  std::uint32_t h = (x / 3) * 0x9E3779B1u ^ (y + 1) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
          static_cast<std::uint8_t>(h >> 16), 255};
}

inline std::array<std::uint8_t, 4> header_pixel(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(40 + (x * 7 + y * 13) % 50), 60, 90, 255};
}

struct PageLayout {
  enum class Motion { Scrolls, Static };
  std::uint32_t monitor_width = 400;
  std::uint32_t monitor_height = 320;
  std::int32_t monitor_x = 1920;  // a second monitor: origins must be added
  std::int32_t monitor_y = 0;
  std::uint32_t viewport_x = 40;  // monitor pixels
  std::uint32_t viewport_y = 30;
  std::uint32_t viewport_width = 320;
  std::uint32_t viewport_height = 240;
  std::uint32_t page_height = 1000;
  std::uint32_t px_per_notch = 20;
  Motion motion = Motion::Scrolls;
  std::chrono::milliseconds smooth{0};  // scrolls take this long to settle
  std::uint32_t header_rows = 0;        // a sticky header at the top of the viewport
  std::uint32_t animated_top = 0;       // viewport rows that change every 10 ms
  std::uint32_t animated_rows = 0;
};

class ScrollDesk final : public os::InputService, public os::ScreenCapture {
 public:
  explicit ScrollDesk(PageLayout layout) : layout_(layout) {}

  // ---- knobs -------------------------------------------------------------------------------
  struct Failures {
    bool create = false;
    bool pointer_read = false;
    bool pointer_move = false;
    int wheel_call = -1;         // 0-based wheel call that fails
    int grab_fails_from = -1;    // 0-based grab from which every grab fails
    int grab_shrinks_from = -1;  // from this grab on, frames come one column narrower
  };
  void set_failures(Failures f) {
    std::lock_guard lock(mutex_);
    failures_ = f;
  }
  // Runs `fn` right after wheel call `index` (0-based) was carried out.
  void on_wheel(int index, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    wheel_hooks_.emplace_back(index, std::move(fn));
  }
  void set_pointer(os::PointerPosition at) {
    std::lock_guard lock(mutex_);
    pointer_ = at;
  }

  // ---- what happened -----------------------------------------------------------------------
  os::PointerPosition pointer() const {
    std::lock_guard lock(mutex_);
    return pointer_;
  }
  std::vector<os::PointerPosition> moves() const {
    std::lock_guard lock(mutex_);
    return moves_;
  }
  std::vector<int> wheels() const {
    std::lock_guard lock(mutex_);
    return wheels_;
  }
  int grabs() const {
    std::lock_guard lock(mutex_);
    return grabs_;
  }
  int injectors() const {
    std::lock_guard lock(mutex_);
    return injectors_;
  }
  std::chrono::milliseconds now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // The session's waits.
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

  // ---- the page as the stitched image should show it ---------------------------------------
  // Row r of the long image taken over `region` (monitor pixels, inside the viewport): the
  // header rows of the first frame, then page rows.
  core::RgbaImage expected_image(core::RegionRect region, std::uint32_t rows) const {
    auto image = core::RgbaImage::filled(region.w, rows, 0, 0, 0);
    auto px = image.pixels();
    const std::uint32_t vx = static_cast<std::uint32_t>(region.x) - layout_.viewport_x;
    const std::uint32_t vy = static_cast<std::uint32_t>(region.y) - layout_.viewport_y;
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < region.w; ++c) {
        const bool header = r < region.h && vy + r < layout_.header_rows;
        const auto p = header ? header_pixel(vx + c, vy + r) : page_pixel(vx + c, vy + r);
        std::copy(p.begin(), p.end(), px.begin() + static_cast<std::ptrdiff_t>(image.offset(c, r)));
      }
    }
    return image;
  }

  // ---- InputService ------------------------------------------------------------------------
  Result<std::unique_ptr<os::InputInjector>> create_injector() override {
    std::lock_guard lock(mutex_);
    if (failures_.create) return fail("no XTest here");
    ++injectors_;
    return std::make_unique<Injector>(*this);
  }

  // ---- ScreenCapture -----------------------------------------------------------------------
  Result<core::RgbaImage> capture(const os::ScreenArea& area) override {
    std::lock_guard lock(mutex_);
    const int grab = grabs_++;
    if (failures_.grab_fails_from >= 0 && grab >= failures_.grab_fails_from) {
      return fail("the monitor went away");
    }
    const std::int64_t mx = std::int64_t{area.x} - layout_.monitor_x;
    const std::int64_t my = std::int64_t{area.y} - layout_.monitor_y;
    if (mx < 0 || my < 0 || mx + area.width > layout_.monitor_width ||
        my + area.height > layout_.monitor_height || area.width == 0 || area.height == 0) {
      return fail("area is not on the screen");
    }
    std::uint32_t width = area.width;
    if (failures_.grab_shrinks_from >= 0 && grab >= failures_.grab_shrinks_from) --width;
    const std::uint32_t offset = offset_at(now_);
    auto image = core::RgbaImage::filled(width, area.height, 200, 200, 200);
    auto px = image.pixels();
    for (std::uint32_t r = 0; r < area.height; ++r) {
      const std::int64_t sy = my + r;
      for (std::uint32_t c = 0; c < width; ++c) {
        const std::int64_t sx = mx + c;
        if (sx < layout_.viewport_x || sx >= layout_.viewport_x + layout_.viewport_width ||
            sy < layout_.viewport_y || sy >= layout_.viewport_y + layout_.viewport_height) {
          continue;
        }
        const auto vx = static_cast<std::uint32_t>(sx - layout_.viewport_x);
        const auto vy = static_cast<std::uint32_t>(sy - layout_.viewport_y);
        std::array<std::uint8_t, 4> p;
        if (vy < layout_.header_rows) {
          p = header_pixel(vx, vy);
        } else if (vy >= layout_.animated_top &&
                   vy < layout_.animated_top + layout_.animated_rows) {
          p = page_pixel(vx + 7919 * static_cast<std::uint32_t>(now_.count() / 10), vy);
        } else {
          p = page_pixel(vx, offset + vy);
        }
        std::copy(p.begin(), p.end(), px.begin() + static_cast<std::ptrdiff_t>(image.offset(c, r)));
      }
    }
    return image;
  }

 private:
  class Injector final : public os::InputInjector {
   public:
    explicit Injector(ScrollDesk& desk) : desk_(desk) {}
    Result<void> type_text(std::string_view) override { return fail("not in this desk"); }
    Result<void> key(os::Key, os::KeyAction) override { return fail("not in this desk"); }
    Result<bool> modifiers_held() override { return false; }
    Result<os::PointerPosition> pointer_position() override {
      std::lock_guard lock(desk_.mutex_);
      if (desk_.failures_.pointer_read) return fail("pointer is elsewhere");
      return desk_.pointer_;
    }
    Result<void> move_pointer(int x_px, int y_px) override {
      std::lock_guard lock(desk_.mutex_);
      if (desk_.failures_.pointer_move) return fail("XTest refused a pointer move");
      desk_.pointer_ = {x_px, y_px};
      desk_.moves_.push_back(desk_.pointer_);
      return {};
    }
    Result<void> wheel(int notches) override {
      std::function<void()> hook;
      {
        std::lock_guard lock(desk_.mutex_);
        const int index = static_cast<int>(desk_.wheels_.size());
        if (index == desk_.failures_.wheel_call) return fail("XTest refused a wheel event");
        desk_.wheels_.push_back(notches);
        desk_.scroll_by(notches);
        for (auto& [at, fn] : desk_.wheel_hooks_) {
          if (at == index) hook = fn;
        }
      }
      if (hook) hook();
      return {};
    }

   private:
    ScrollDesk& desk_;
  };

  std::uint32_t max_offset() const {
    return layout_.page_height > layout_.viewport_height
               ? layout_.page_height - layout_.viewport_height
               : 0;
  }
  // Where the page stands at `t`: on its way from `from_` to `to_` while a smooth scroll runs.
  std::uint32_t offset_at(std::chrono::milliseconds t) const {
    if (layout_.smooth.count() <= 0 || t >= since_ + layout_.smooth) return to_;
    const auto done = (t - since_).count();
    const std::int64_t span = std::int64_t{to_} - from_;
    return static_cast<std::uint32_t>(from_ + span * done / layout_.smooth.count());
  }
  void scroll_by(int notches) {  // mutex_ held
    if (layout_.motion == PageLayout::Motion::Static || notches <= 0) return;
    from_ = offset_at(now_);
    const std::int64_t target = std::int64_t{to_} + std::int64_t{notches} * layout_.px_per_notch;
    to_ = static_cast<std::uint32_t>(std::min<std::int64_t>(target, max_offset()));
    since_ = now_;
  }

  const PageLayout layout_;
  mutable std::mutex mutex_;
  Failures failures_;
  std::vector<std::pair<int, std::function<void()>>> wheel_hooks_;
  os::PointerPosition pointer_{};
  std::vector<os::PointerPosition> moves_;
  std::vector<int> wheels_;
  int grabs_ = 0;
  int injectors_ = 0;
  std::chrono::milliseconds now_{0};
  std::uint32_t from_ = 0, to_ = 0;
  std::chrono::milliseconds since_{0};
};

}  // namespace qel::app::testing
