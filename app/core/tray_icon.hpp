#pragma once

#include <cstdint>
#include <span>

namespace qel::app {

// The brand icon built into the program (core/assets/tray-icon.png), as PNG bytes.
std::span<const std::uint8_t> tray_icon_png();

}  // namespace qel::app
