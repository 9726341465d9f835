// The stopwatch of bench/capture_bench.py: acts as the user through XTest and watches the
// screen and the clipboard on a connection of its own, so that the figures are what a user
// would see, not what the program says of itself.
//
//   capture_probe overlays KEY X,Y...   presses KEY (an X keysym chord, "alt+s"), then waits until
//                                       every point shows its pixel of before the press under the
//                                       overlay's veil; prints overlays_ms=, pressed_unix_ms= (to
//                                       line up with the program's log) and odd_samples= (looks
//                                       at a point that showed neither its pixel of before nor
//                                       that pixel veiled: an empty or stale overlay)
//   capture_probe drag X0 Y0 X1 Y1      drags with the left button and, from the release, asks for
//                                       the clipboard's image/png until a PNG arrives whole;
//                                       prints clipboard_ms= and png_bytes=
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kLimit = 20s;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Rgb {
  int r, g, b;
};

Rgb pixel_at(Display* d, int x, int y) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return {-1, -1, -1};
  const unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return {static_cast<int>((p >> 16) & 255), static_cast<int>((p >> 8) & 255),
          static_cast<int>(p & 255)};
}

// The overlay page's veil: #020617 at alpha 0x73.
Rgb veiled(Rgb c) {
  const double a = 0x73 / 255.0;
  auto mix = [a](int v, int veil) { return static_cast<int>(std::lround(v * (1 - a) + veil * a)); };
  return {mix(c.r, 0x02), mix(c.g, 0x06), mix(c.b, 0x17)};
}

bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) <= 3 && std::abs(a.g - b.g) <= 3 && std::abs(a.b - b.b) <= 3;
}

void key_chord(Display* d, const std::string& chord, bool press) {
  std::vector<KeyCode> codes;
  std::size_t start = 0;
  while (start <= chord.size()) {
    const std::size_t plus = chord.find('+', start);
    std::string name =
        chord.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (name == "alt") name = "Alt_L";
    if (name == "shift") name = "Shift_L";
    if (name == "ctrl") name = "Control_L";
    codes.push_back(XKeysymToKeycode(d, XStringToKeysym(name.c_str())));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  if (press) {
    for (KeyCode c : codes) XTestFakeKeyEvent(d, c, True, CurrentTime);
  } else {
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
      XTestFakeKeyEvent(d, *it, False, CurrentTime);
  }
  XSync(d, False);
}

int overlays(Display* d, const std::string& chord, const std::vector<std::pair<int, int>>& points) {
  std::vector<Rgb> want;
  for (auto [x, y] : points) want.push_back(veiled(pixel_at(d, x, y)));
  std::vector<Rgb> before;
  for (auto [x, y] : points) before.push_back(pixel_at(d, x, y));
  key_chord(d, chord, true);
  const auto pressed = Clock::now();
  const auto pressed_unix = std::chrono::system_clock::now();
  key_chord(d, chord, false);
  int odd = 0;
  while (ms_since(pressed) < std::chrono::duration<double, std::milli>(kLimit).count()) {
    bool all = true;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Rgb now = pixel_at(d, points[i].first, points[i].second);
      if (!near(now, want[i])) {
        all = false;
        if (!near(now, before[i])) ++odd;
      }
    }
    if (all) {
      std::printf("overlays_ms=%.1f\npressed_unix_ms=%lld\nodd_samples=%d\n", ms_since(pressed),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             pressed_unix.time_since_epoch())
                                             .count()),
                  odd);
      return 0;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::printf("overlays_ms=timeout\n");
  return 1;
}

// One image/png transfer from the clipboard's owner: the bytes, or nothing when the owner has
// no such target (yet). Follows INCR for large images.
std::optional<std::vector<unsigned char>> read_png(Display* d, Window w, Clock::time_point until) {
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom png = XInternAtom(d, "image/png", False);
  const Atom prop = XInternAtom(d, "QEL_PROBE", False);
  const Atom incr = XInternAtom(d, "INCR", False);
  XConvertSelection(d, clipboard, png, prop, w, CurrentTime);
  XFlush(d);
  XEvent ev;
  for (;;) {
    if (Clock::now() > until) return std::nullopt;
    if (!XCheckTypedWindowEvent(d, w, SelectionNotify, &ev)) {
      std::this_thread::sleep_for(200us);
      continue;
    }
    break;
  }
  if (ev.xselection.property == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, w, prop, 0, 0x7fffffff, True, AnyPropertyType, &type, &format, &count,
                     &after, &data);
  std::vector<unsigned char> out;
  if (type != incr) {
    if (data) out.assign(data, data + count);
    XFree(data);
    return out;
  }
  XFree(data);
  // INCR: each chunk arrives as a new value of the property, an empty one ends it.
  for (;;) {
    if (Clock::now() > until) return std::nullopt;
    if (!XCheckTypedWindowEvent(d, w, PropertyNotify, &ev)) {
      std::this_thread::sleep_for(100us);
      continue;
    }
    if (ev.xproperty.atom != prop || ev.xproperty.state != PropertyNewValue) continue;
    XGetWindowProperty(d, w, prop, 0, 0x7fffffff, True, AnyPropertyType, &type, &format, &count,
                       &after, &data);
    if (count == 0) {
      XFree(data);
      return out;
    }
    out.insert(out.end(), data, data + count);
    XFree(data);
  }
}

int drag(Display* d, int x0, int y0, int x1, int y1) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  XTestFakeMotionEvent(d, -1, x0, y0, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(200ms);
  for (int i = 1; i <= 10; ++i) {
    XTestFakeMotionEvent(d, -1, x0 + (x1 - x0) * i / 10, y0 + (y1 - y0) * i / 10, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  const auto released = Clock::now();
  const auto until = released + kLimit;
  while (Clock::now() < until) {
    auto png = read_png(d, w, until);
    if (png && png->size() > 8 && std::memcmp(png->data(), "\x89PNG", 4) == 0) {
      std::printf("clipboard_ms=%.1f\npng_bytes=%zu\n", ms_since(released), png->size());
      return 0;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::printf("clipboard_ms=timeout\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "overlays" && argc >= 4) {
    std::vector<std::pair<int, int>> points;
    for (int i = 3; i < argc; ++i) {
      int x = 0, y = 0;
      if (std::sscanf(argv[i], "%d,%d", &x, &y) == 2) points.emplace_back(x, y);
    }
    return overlays(d, argv[2], points);
  }
  if (what == "drag" && argc == 6) {
    return drag(d, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  std::fprintf(stderr, "usage: capture_probe overlays KEY X,Y... | drag X0 Y0 X1 Y1\n");
  return 2;
}
