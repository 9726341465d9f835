// Synthetic keyboard and pointer input into whatever window has the focus or the pointer.
#pragma once

#include <memory>
#include <qel/core/error.hpp>
#include <string_view>

namespace qel::os {

enum class Key { Control, Shift, Alt, V, Tab, Return };
enum class KeyAction { Press, Release, Click };

// A point of the virtual screen in physical pixels.
struct PointerPosition {
  int x_px = 0;
  int y_px = 0;
  friend bool operator==(const PointerPosition&, const PointerPosition&) = default;
};

// One injector per operation. It remembers the keys it pressed and has not released and
// releases them when it is destroyed, so no key stays held whatever fails in between.
class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Types `utf8` as one batch: each character as a keystroke of its own, a tab as Tab and a
  // line feed as Return. A NUL character fails the whole call before anything is sent.
  virtual Result<void> type_text(std::string_view utf8) = 0;

  virtual Result<void> key(Key key, KeyAction action) = 0;

  // Whether the user holds a modifier (Shift, Control, Alt, Super, AltGr and their kin) now, as
  // the display server sees the keyboard. Keys this injector pressed itself count too.
  virtual Result<bool> modifiers_held() = 0;

  // Where the pointer is now; fails when it is on no screen of this display.
  virtual Result<PointerPosition> pointer_position() = 0;

  // Absolute pointer position in screen pixels.
  virtual Result<void> move_pointer(int x_px, int y_px) = 0;

  // Wheel notches: negative scrolls up (button 4), positive down (button 5).
  virtual Result<void> wheel(int notches) = 0;
};

class InputService {
 public:
  virtual ~InputService() = default;
  virtual Result<std::unique_ptr<InputInjector>> create_injector() = 0;
};

// The platform's input service (X11: XTest on a private connection to $DISPLAY per injector).
std::shared_ptr<InputService> make_input();

}  // namespace qel::os
