#include "x11_error_trap.hpp"

#include <X11/Xlib.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace qel::os {
int xlib_threads_anchor();
}

namespace qel::os::x11 {
namespace {

struct Recorded {
  unsigned char error_code = 0;
  unsigned char request_code = 0;
  unsigned char minor_code = 0;
};

struct Registry {
  std::mutex mutex;  // held only to look up or change the map, never across an Xlib call
  std::map<Display*, std::optional<Recorded>> displays;
  XErrorHandler previous = nullptr;
};

// Never destroyed: traps of connections that static objects own may go after static
// destruction has begun, and Xlib may call the handler until the process ends.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Called by Xlib with that display's lock held; it takes only the registry's mutex.
int on_x_error(Display* display, XErrorEvent* event) {
  Registry& r = registry();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.displays.find(display);
    if (it != r.displays.end()) {
      if (!it->second)
        it->second = Recorded{event->error_code, event->request_code, event->minor_code};
      return 0;
    }
    previous = r.previous;
  }
  return previous ? previous(display, event) : 0;
}

void install_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)xlib_threads_anchor();
    XErrorHandler previous = XSetErrorHandler(on_x_error);
    std::lock_guard lock(registry().mutex);
    registry().previous = previous;
  });
}

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  install_once();
  std::lock_guard lock(registry().mutex);
  registry().displays[display_] = std::nullopt;
}

ErrorTrap::~ErrorTrap() {
  // Errors of requests still in flight arrive before the connection closes: take them here.
  XSync(display_, False);
  std::lock_guard lock(registry().mutex);
  registry().displays.erase(display_);
}

std::optional<std::string> ErrorTrap::sync_and_take() {
  XSync(display_, False);
  std::optional<Recorded> got;
  {
    std::lock_guard lock(registry().mutex);
    got = std::exchange(registry().displays[display_], std::nullopt);
  }
  if (!got) return std::nullopt;
  char text[256] = {};
  XGetErrorText(display_, got->error_code, text, sizeof text);
  return std::string(text) + ", request " + std::to_string(got->request_code) + "." +
         std::to_string(got->minor_code);
}

}  // namespace qel::os::x11
