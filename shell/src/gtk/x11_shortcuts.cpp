#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>

#include "gtk_services.hpp"
#include "qel/core/log.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace qel::shell {

namespace {

// Lock and NumLock must not change what a combination means.
constexpr std::array<unsigned int, 4> kLockVariants{0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned int kRelevantMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned int x_mask(Modifier m) {
  unsigned int out = 0;
  if (has(m, Modifier::Shift)) out |= ShiftMask;
  if (has(m, Modifier::Control)) out |= ControlMask;
  if (has(m, Modifier::Alt)) out |= Mod1Mask;
  if (has(m, Modifier::Super)) out |= Mod4Mask;
  return out;
}

std::string keysym_name(const std::string& key) {
  if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]))) {
    return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
  }
  return key;
}

// The root-window filter. Added and removed as this one function: GDK finds a filter to
// remove by its function and data, so both calls must name the same function.
GdkFilterReturn key_filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  return static_cast<X11Shortcuts*>(self)->filter(xevent);
}

}  // namespace

// A shell dropped without its loop's ending (a failed setup) must not leave grabs behind, nor a
// root-window filter that points at this object.
X11Shortcuts::~X11Shortcuts() { shutdown(); }

template <class F>
Result<void> X11Shortcuts::on_main(F&& work) {
  if (shell_.on_main_thread()) return work();
  // Another thread: the X work runs on the main thread; wait for its outcome (no lock held).
  // Who owns the request: the main thread when it starts the work, the caller when it gives up
  // first. A request the caller gave up on is never carried out later.
  enum class Claim { Pending, Taken, Abandoned };
  struct Request {
    std::promise<Result<void>> promise;
    std::atomic<Claim> claim{Claim::Pending};
  };
  auto request = std::make_shared<Request>();
  auto future = request->promise.get_future();
  auto posted = shell_.post([request, work = std::forward<F>(work)]() mutable {
    Claim expected = Claim::Pending;
    if (!request->claim.compare_exchange_strong(expected, Claim::Taken)) return;
    request->promise.set_value(work());
  });
  if (!posted) return posted;
  // A loop that ends before running the task must not hang the caller.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    Claim expected = Claim::Pending;
    if (request->claim.compare_exchange_strong(expected, Claim::Abandoned)) {
      return fail("the main thread did not take the shortcut request");
    }
    // The main thread is doing the work right now: its outcome is the answer.
  }
  return future.get();
}

Result<void> X11Shortcuts::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  return on_main([this, shortcut, handler = std::move(handler)]() mutable {
    return register_on_main(shortcut, std::move(handler));
  });
}

Result<void> X11Shortcuts::unregister_all() {
  return on_main([this] { return unregister_all_on_main(); });
}

Result<void> X11Shortcuts::register_on_main(const Shortcut& shortcut, ShortcutHandler handler) {
  GdkDisplay* gdisplay = gdk_display_get_default();
  if (!gdisplay || !GDK_IS_X11_DISPLAY(gdisplay))
    return fail("global shortcuts need an X11 display");
  Display* display = GDK_DISPLAY_XDISPLAY(gdisplay);
  Window root = GDK_WINDOW_XID(gdk_get_default_root_window());

  const std::string name = keysym_name(shortcut.key);
  KeySym keysym = XStringToKeysym(name.c_str());
  if (keysym == NoSymbol) return fail(fmt::format("unknown key {}", shortcut.key));
  KeyCode keycode = XKeysymToKeycode(display, keysym);
  if (keycode == 0) return fail(fmt::format("the key {} is not on this keyboard", shortcut.key));
  const unsigned int mask = x_mask(shortcut.modifiers);

  for (const auto& b : bindings_) {
    if (b->keycode == keycode && b->mask == mask) {
      return fail(fmt::format("{} is already registered", shortcut.text()));
    }
  }
  std::vector<unsigned int> grabbed;
  for (unsigned int variant : kLockVariants) {
    gdk_x11_display_error_trap_push(gdisplay);
    XGrabKey(display, keycode, mask | variant, root, False, GrabModeAsync, GrabModeAsync);
    const gint error = gdk_x11_display_error_trap_pop(gdisplay);
    if (error != 0) {
      for (unsigned int done : grabbed) {
        gdk_x11_display_error_trap_push(gdisplay);
        XUngrabKey(display, keycode, mask | done, root);
        gdk_x11_display_error_trap_pop_ignored(gdisplay);
      }
      if (error == BadAccess) {
        return fail(fmt::format("{} is already taken by another program", shortcut.text()));
      }
      return fail(fmt::format("{} could not be registered (X error {})", shortcut.text(), error));
    }
    grabbed.push_back(variant);
  }
  if (!filter_installed_) {
    gdk_window_add_filter(gdk_get_default_root_window(), key_filter, this);
    filter_installed_ = true;
    // Held keys repeat as presses only (no fake releases), so "down" flags can spot a hold.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display, True, &supported);
  }
  auto binding = std::make_unique<Binding>();
  binding->shortcut = shortcut;
  binding->keycode = keycode;
  binding->mask = mask;
  binding->handler = std::move(handler);
  bindings_.push_back(std::move(binding));
  return {};
}

Result<void> X11Shortcuts::unregister_all_on_main() {
  GdkDisplay* gdisplay = gdk_display_get_default();
  if (!gdisplay || !GDK_IS_X11_DISPLAY(gdisplay)) {
    bindings_.clear();
    return {};
  }
  Display* display = GDK_DISPLAY_XDISPLAY(gdisplay);
  Window root = GDK_WINDOW_XID(gdk_get_default_root_window());
  for (const auto& b : bindings_) {
    for (unsigned int variant : kLockVariants) {
      gdk_x11_display_error_trap_push(gdisplay);
      XUngrabKey(display, b->keycode, b->mask | variant, root);
      gdk_x11_display_error_trap_pop_ignored(gdisplay);
    }
  }
  bindings_.clear();
  return {};
}

void X11Shortcuts::shutdown() {
  (void)unregister_all_on_main();
  if (filter_installed_) {
    gdk_window_remove_filter(gdk_get_default_root_window(), key_filter, this);
    filter_installed_ = false;
  }
  // No loop may run after this to send the ungrabs.
  if (GdkDisplay* gdisplay = gdk_display_get_default()) gdk_display_flush(gdisplay);
}

GdkFilterReturn X11Shortcuts::filter(GdkXEvent* xevent) {
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const auto& key = event->xkey;
  return on_key(key.keycode, key.state, event->type == KeyPress) ? GDK_FILTER_REMOVE
                                                                 : GDK_FILTER_CONTINUE;
}

void X11Shortcuts::forget_held() {
  for (auto& b : bindings_) b->down = false;
}

bool X11Shortcuts::on_key(unsigned int keycode, unsigned int raw_state, bool press) {
  const unsigned int state = raw_state & kRelevantMask;
  // Copy what to call, then call it: a handler may register or unregister shortcuts.
  ShortcutHandler handler;
  Shortcut shortcut;
  ShortcutState what = ShortcutState::Pressed;
  for (auto& b : bindings_) {
    if (b->keycode != keycode) continue;
    if (press) {
      if (b->mask != state) continue;
      if (b->down) return true;  // auto-repeat while held
      b->down = true;
      what = ShortcutState::Pressed;
    } else {
      // Match releases by key alone: the modifiers may have come up first.
      if (!b->down) continue;
      b->down = false;
      what = ShortcutState::Released;
    }
    handler = b->handler;
    shortcut = b->shortcut;
    break;
  }
  if (!handler) return false;
  handler(shortcut, what);
  return true;
}

}  // namespace qel::shell
