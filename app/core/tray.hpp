// The tray icon and its menu.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "app/core/app_types.hpp"
#include "qel/core/error.hpp"
#include "qel/core/rgba_image.hpp"

namespace qel::app {

// T = max(double-click time, 200 ms) + 100 ms.
std::chrono::milliseconds click_interval(int double_click_time_ms);

enum class ClickOutcome { Pending, Fire, Suppressed };
const char* to_string(ClickOutcome outcome);

// The middle button's pairing record.
struct ClickSequence {
  std::optional<std::chrono::steady_clock::time_point> first_press;
  std::optional<std::chrono::steady_clock::time_point> last_fire;
};

struct SequenceStep {
  ClickOutcome outcome;
  std::optional<std::chrono::milliseconds> gap;
};

// One middle press at `now`; the caller holds the record's lock.
SequenceStep click_sequence_tracker(ClickSequence& sequence,
                                    std::chrono::steady_clock::time_point now,
                                    std::chrono::milliseconds interval);

// The icon's image: the PNG decoded, else the program's default window icon, else a fully
// transparent 1 x 1 image.
core::RgbaImage tray_image(std::span<const std::uint8_t> png,
                           const std::optional<core::RgbaImage>& default_window_icon);

// Builds the tray icon and its menu (main thread, once). An error ends the start-up.
Result<void> build_tray_menu(const AppHandle& app);

// Main thread. Hides the panel into the tray, but only once a tray host has embedded the icon:
// with no tray host the program would be left with no window and no icon. When the icon is
// still not embedded after a short wait, the panel stays and the reason is logged.
void hide_panel_into_tray(const AppHandle& app);

}  // namespace qel::app
