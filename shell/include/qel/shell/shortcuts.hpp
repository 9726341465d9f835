// Global keyboard shortcuts: accelerator parsing and registration.
//
// The handler runs on the main thread, once when the combination goes down (auto-repeat while it
// is held gives no further press) and once when it comes up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "qel/core/error.hpp"

namespace qel::shell {

enum class Modifier : std::uint8_t { None = 0, Shift = 1, Control = 2, Alt = 4, Super = 8 };

constexpr Modifier operator|(Modifier a, Modifier b) {
  return static_cast<Modifier>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has(Modifier set, Modifier m) {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(m)) != 0;
}

struct Shortcut {
  Modifier modifiers = Modifier::None;
  std::string key;  // canonical key name: "S", "5", "F9", "Escape", "Up", "comma", ...
  // "Alt+Shift+S": modifiers in the order Control, Alt, Shift, Super, then the key.
  std::string text() const;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// Parts joined by "+", blanks around a part ignored, case ignored; modifiers first, exactly one
// key, last. Fails with a text naming what is wrong.
Result<Shortcut> parse_accelerator(std::string_view text);

enum class ShortcutState { Pressed, Released };

using ShortcutHandler = std::function<void(const Shortcut&, ShortcutState)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Any thread (the work runs on the main thread; the caller waits for its outcome unless it is
  // the main thread). Fails when the combination is already taken, by this program or another.
  virtual Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;
  virtual Result<void> unregister_all() = 0;
};

}  // namespace qel::shell
