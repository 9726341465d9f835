// Geometry, window attributes and monitors of the window shell.
//
// Sizes and positions given to windows are logical pixels (physical pixels divided by the
// monitor's scale factor); monitors and inner positions are reported in physical pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qel::shell {

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;  // top-left corner on the virtual screen
  PhysicalSize size;
  double scale_factor = 1.0;
  bool primary = false;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

enum class Visibility { Shown, Hidden };
enum class Decorations { System, None };
// Transparent: window and web view together. PageOnly: the window stays opaque and its page's
// clear parts show what the window paints under it (its backdrop, set_window_backdrop).
enum class Transparency { Opaque, Transparent, PageOnly };
enum class Stacking { Normal, AlwaysOnTop };
enum class Resizing { Resizable, Fixed };
enum class Maximizing { Allowed, Denied };
enum class Focus { Take, Leave };  // whether the window takes focus when shown
enum class Focusability { Focusable, NotFocusable };
enum class TaskbarEntry { Shown, Skipped };
enum class Shadow { On, Off };

// Everything a window is created with. Defaults are the shell's defaults for a new window:
// visible, framed, opaque, resizable, takes the focus, taskbar entry, shadow.
struct WindowOptions {
  std::string label;  // unique among open windows
  std::string page;   // asset path of the page, e.g. "index.html"
  std::string title;
  LogicalSize size{800, 600};  // inner (client area) size
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  std::optional<LogicalPosition> position;  // none: the window manager places it
  Visibility visibility = Visibility::Shown;
  Decorations decorations = Decorations::System;
  Transparency transparency = Transparency::Opaque;
  Stacking stacking = Stacking::Normal;
  Resizing resizing = Resizing::Resizable;
  Maximizing maximizing = Maximizing::Allowed;
  Focus focus = Focus::Take;
  Focusability focusability = Focusability::Focusable;
  TaskbarEntry taskbar = TaskbarEntry::Shown;
  Shadow shadow = Shadow::On;
};

}  // namespace qel::shell
