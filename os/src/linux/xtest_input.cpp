// XTest injection. Characters that the current keymap produces without modifiers use their own
// key; every other character is typed through a spare keycode (one without symbols) that is
// remapped to the character's keysym. Remapped codes keep their symbol until the injector needs
// the code again or goes away, because clients look the mapping up lazily when they handle the
// key event, possibly after we moved on.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <qel/os/input.hpp>
#include <qel/os/text_chars.hpp>
#include <thread>

#include "x11_error_trap.hpp"

namespace qel::os {

int xlib_threads_anchor();

namespace {

constexpr auto kRemapSettle = std::chrono::milliseconds(150);

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

// Keys that change what the next key does. Caps Lock and Num Lock are locks: holding them
// is not what a typing user does, and their state is not a held key.
bool is_modifier(KeySym ks) {
  switch (ks) {
    case XK_Shift_L:
    case XK_Shift_R:
    case XK_Control_L:
    case XK_Control_R:
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R:
    case XK_ISO_Level3_Shift:
    case XK_ISO_Level5_Shift:
    case XK_Mode_switch:
      return true;
    default:
      return false;
  }
}

class XTestInjector final : public InputInjector {
 public:
  explicit XTestInjector(DisplayPtr display) : dpy_(std::move(display)), trap_(dpy_.get()) {
    XDisplayKeycodes(dpy_.get(), &min_code_, &max_code_);
    int per = 0;
    const int count = max_code_ - min_code_ + 1;
    KeySym* map = XGetKeyboardMapping(dpy_.get(), static_cast<KeyCode>(min_code_), count, &per);
    if (map != nullptr) {
      for (int i = 0; i < count; ++i) {
        bool empty = true;
        for (int j = 0; j < per; ++j) empty = empty && map[i * per + j] == NoSymbol;
        if (empty) spare_.push_back(static_cast<KeyCode>(min_code_ + i));
        if (per > 0 && map[i * per] != NoSymbol && !plain_.contains(map[i * per])) {
          plain_[map[i * per]] = static_cast<KeyCode>(min_code_ + i);
        }
      }
      XFree(map);
    }
    slot_char_.assign(spare_.size(), 0);
    slot_used_at_.assign(spare_.size(), {});
  }

  ~XTestInjector() override {
    Display* d = dpy_.get();
    for (KeyCode code : held_) XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
    if (std::ranges::any_of(slot_char_, [](unsigned long ks) { return ks != 0; })) {
      std::this_thread::sleep_for(kRemapSettle);  // let clients read the mapping before it goes
      KeySym none[2] = {NoSymbol, NoSymbol};
      for (std::size_t i = 0; i < spare_.size(); ++i) {
        if (slot_char_[i] != 0) XChangeKeyboardMapping(d, spare_[i], 2, none, 1);
      }
      XSync(d, False);
    }
  }

  Result<void> type_text(std::string_view utf8) override {
    const std::vector<char32_t> chars = decode_utf8(utf8);
    for (char32_t c : chars) {
      if (keysym_for_char(c) == 0) return fail("character cannot be typed");
    }
    // Requests reach the server in order, so a remap followed by its key events needs no
    // round trip; only a spare code reused soon after its last key waits (code_for).
    Display* d = dpy_.get();
    for (char32_t c : chars) {
      auto code = code_for(keysym_for_char(c));
      if (!code) return fail(code.error());
      if (!XTestFakeKeyEvent(d, *code, True, CurrentTime) ||
          !XTestFakeKeyEvent(d, *code, False, CurrentTime)) {
        return fail("XTest refused a key event");
      }
    }
    XSync(d, False);
    return {};
  }

  Result<void> key(Key key, KeyAction action) override {
    KeySym ks = NoSymbol;
    switch (key) {
      case Key::Control:
        ks = XK_Control_L;
        break;
      case Key::Shift:
        ks = XK_Shift_L;
        break;
      case Key::Alt:
        ks = XK_Alt_L;
        break;
      case Key::V:
        ks = XK_v;
        break;
      case Key::Tab:
        ks = XK_Tab;
        break;
      case Key::Return:
        ks = XK_Return;
        break;
    }
    auto code = code_for(ks);
    if (!code) return fail(code.error());
    Display* d = dpy_.get();
    const bool press = action != KeyAction::Release;
    const bool release = action != KeyAction::Press;
    if (press) {
      if (!XTestFakeKeyEvent(d, *code, True, CurrentTime)) return fail("XTest refused a key press");
      if (std::ranges::find(held_, *code) == held_.end()) held_.push_back(*code);
    }
    if (release) {
      if (!XTestFakeKeyEvent(d, *code, False, CurrentTime)) {
        XSync(d, False);
        return fail("XTest refused a key release");
      }
      std::erase(held_, *code);
    }
    XSync(d, False);
    return {};
  }

  Result<bool> modifiers_held() override {
    char keys[32] = {};
    Display* d = dpy_.get();
    if (XQueryKeymap(d, keys) == 0) return fail("cannot read the keyboard state");
    for (int code = min_code_; code <= max_code_ && code < 256; ++code) {
      if ((keys[code / 8] & (1 << (code % 8))) == 0) continue;
      if (is_modifier(XkbKeycodeToKeysym(d, static_cast<KeyCode>(code), 0, 0))) return true;
    }
    return false;
  }

  Result<PointerPosition> pointer_position() override {
    Display* d = dpy_.get();
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &win_x, &win_y,
                       &mask)) {
      return fail("the pointer is on another screen");
    }
    return PointerPosition{root_x, root_y};
  }

  Result<void> move_pointer(int x_px, int y_px) override {
    if (!XTestFakeMotionEvent(dpy_.get(), -1, x_px, y_px, CurrentTime)) {
      return fail("XTest refused a pointer move");
    }
    XSync(dpy_.get(), False);
    return {};
  }

  Result<void> wheel(int notches) override {
    const unsigned button = notches < 0 ? 4 : 5;
    for (int i = 0; i < std::abs(notches); ++i) {
      if (!XTestFakeButtonEvent(dpy_.get(), button, True, CurrentTime) ||
          !XTestFakeButtonEvent(dpy_.get(), button, False, CurrentTime)) {
        return fail("XTest refused a wheel event");
      }
    }
    XSync(dpy_.get(), False);
    return {};
  }

 private:
  // The keycode that gives `ks` without modifiers, remapping a spare code when the keymap has
  // none. A spare code whose last key went out moments ago is left alone a little longer: its
  // client may not have read that key (and the mapping with it) yet.
  Result<KeyCode> code_for(unsigned long ks) {
    if (auto it = plain_.find(ks); it != plain_.end()) return it->second;
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < slot_char_.size(); ++i) {
      if (slot_char_[i] == ks) {
        slot_used_at_[i] = now;
        return spare_[i];
      }
    }
    if (spare_.empty()) return fail("no spare keycode to type with");
    const std::size_t slot = next_slot_;
    next_slot_ = (next_slot_ + 1) % spare_.size();
    Display* d = dpy_.get();
    if (slot_char_[slot] != 0 && now - slot_used_at_[slot] < kRemapSettle) {
      XSync(d, False);
      std::this_thread::sleep_for(kRemapSettle - (now - slot_used_at_[slot]));
    }
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(d, spare_[slot], 2, syms, 1);
    slot_char_[slot] = ks;
    slot_used_at_[slot] = std::chrono::steady_clock::now();
    return spare_[slot];
  }

  DisplayPtr dpy_;
  x11::ErrorTrap trap_;  // goes before the connection closes
  int min_code_ = 8, max_code_ = 255;
  std::map<unsigned long, KeyCode> plain_;
  std::vector<KeyCode> spare_;
  std::vector<unsigned long> slot_char_;  // keysym each spare code carries now, 0 for none
  std::vector<std::chrono::steady_clock::time_point> slot_used_at_;
  std::size_t next_slot_ = 0;
  std::vector<KeyCode> held_;
};

class XTestInput final : public InputService {
 public:
  Result<std::unique_ptr<InputInjector>> create_injector() override {
    (void)xlib_threads_anchor();
    DisplayPtr d(XOpenDisplay(nullptr));
    if (!d) return fail("cannot open the X display for input");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d.get(), &event_base, &error_base, &major, &minor)) {
      return fail("the X server has no XTest extension");
    }
    return std::make_unique<XTestInjector>(std::move(d));
  }
};

}  // namespace

std::shared_ptr<InputService> make_input() { return std::make_shared<XTestInput>(); }

}  // namespace qel::os
