// The tray icon service and menus.
//
// Every callback runs on the main thread. The shell never opens a menu by itself: the program
// pops a menu up where it wants it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/error.hpp"
#include "qel/core/rgba_image.hpp"
#include "qel/shell/types.hpp"

namespace qel::shell {

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct TrayEvent {
  enum class Kind { Click, DoubleClick };
  Kind kind;
  MouseButton button;
  ButtonState state;  // Down for a double click (it arrives with the second press)
  PhysicalRect icon_rect;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

// A built menu; shared, so a timer thread can hold it until it posts the pop-up.
class Menu {
 public:
  virtual ~Menu() = default;
  virtual const std::vector<MenuItem>& items() const = 0;
};

// Straight-alpha RGBA, the project's one image type.
using RgbaImage = qel::core::RgbaImage;

struct TrayIconOptions {
  std::string id;
  std::string tooltip;
  RgbaImage image;
  std::function<void(const TrayEvent&)> on_event;
};

// The rule of create_menu, shared by the backends: every id is non-empty and unique.
Result<void> check_menu_items(const std::vector<MenuItem>& items);

class TrayService {
 public:
  virtual ~TrayService() = default;

  // Main thread. Items must have unique non-empty ids.
  virtual Result<std::shared_ptr<Menu>> create_menu(std::vector<MenuItem> items) = 0;

  // Application-wide listener for chosen menu items (the item's id); replaces any earlier one.
  virtual void on_menu_event(std::function<void(const std::string& id)> listener) = 0;

  // Main thread. Builds the icon; it stays until the process ends.
  virtual Result<void> create_icon(TrayIconOptions options) = 0;

  // Main thread. Whether a tray host embeds the icon, and the icon's rectangle on screen.
  virtual bool is_embedded() const = 0;
  virtual std::optional<PhysicalRect> icon_rect() const = 0;

  // Main thread. Pops `menu` up on window `label` at `point`, relative to its client area, in
  // physical pixels. Works from a timer (not only inside a click handler).
  virtual Result<void> popup_menu(const std::shared_ptr<Menu>& menu, const std::string& label,
                                  PhysicalPosition point) = 0;
};

}  // namespace qel::shell
