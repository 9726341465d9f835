// The X11 screen capture against X servers of its own: 24-bit with and without MIT-SHM, and a
// 16-bit server for the mask conversion. Known rectangles are drawn on the root window and read
// back pixel for pixel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <qel/os/screen_capture.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../../src/linux/x11_error_trap.hpp"

// clang-format off
// Xlib's macros (None, Bool, Status) would break GoogleTest's templates: after it.
#include <X11/Xlib.h>
// clang-format on

namespace qel::os {
namespace {

// An Xvfb with the given arguments; DISPLAY points at it while it lives.
class Server {
 public:
  explicit Server(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::vector<std::string> all = {"Xvfb",     "-displayfd", std::to_string(fds[1]),
                                      "-noreset", "-nolisten",  "tcp"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (!number.empty()) {
      display_ = ":" + number;
      setenv("DISPLAY", display_.c_str(), 1);
    }
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  bool ok() const { return !display_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct Paint {
  int x, y, w, h;
  std::array<std::uint8_t, 3> rgb;
};

// Three rectangles of known colours on a grey root window.
constexpr std::array<Paint, 3> kPaints = {{
    {0, 0, 640, 480, {0x80, 0x80, 0x80}},
    {100, 50, 200, 100, {0xff, 0x20, 0x00}},
    {300, 150, 60, 40, {0x10, 0xe0, 0x90}},
}};

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// Draws kPaints on the root window; the connection stays open so the drawing stays put.
std::unique_ptr<Display, DisplayCloser> paint_root() {
  std::unique_ptr<Display, DisplayCloser> d(XOpenDisplay(nullptr));
  if (!d) return d;
  const int screen = DefaultScreen(d.get());
  Window root = RootWindow(d.get(), screen);
  GC gc = XCreateGC(d.get(), root, 0, nullptr);
  for (const auto& p : kPaints) {
    XColor c{};
    c.red = static_cast<unsigned short>(p.rgb[0] * 257);
    c.green = static_cast<unsigned short>(p.rgb[1] * 257);
    c.blue = static_cast<unsigned short>(p.rgb[2] * 257);
    XAllocColor(d.get(), DefaultColormap(d.get(), screen), &c);
    XSetForeground(d.get(), gc, c.pixel);
    XFillRectangle(d.get(), root, gc, p.x, p.y, static_cast<unsigned>(p.w),
                   static_cast<unsigned>(p.h));
  }
  XFreeGC(d.get(), gc);
  XSync(d.get(), False);
  return d;
}

std::array<std::uint8_t, 3> expected_at(int x, int y) {
  std::array<std::uint8_t, 3> rgb{};
  for (const auto& p : kPaints) {
    if (x >= p.x && x < p.x + p.w && y >= p.y && y < p.y + p.h) rgb = p.rgb;
  }
  return rgb;
}

struct ServerCase {
  const char* name;
  std::vector<std::string> args;
  int tolerance;  // per channel: a 16-bit visual keeps 5 or 6 bits of each
};

class X11Capture : public ::testing::TestWithParam<ServerCase> {};

TEST_P(X11Capture, ReadsKnownPixelsOfAnArea) {
  Server server(GetParam().args);
  ASSERT_TRUE(server.ok());
  auto painter = paint_root();
  ASSERT_TRUE(painter);
  auto capture = make_screen_capture();

  const ScreenArea area{90, 40, 300, 160};  // over the grey and both rectangles
  auto image = capture->capture(area);
  ASSERT_TRUE(image) << image.error().chain();
  ASSERT_EQ(image->width(), area.width);
  ASSERT_EQ(image->height(), area.height);
  int wrong = 0;
  for (std::uint32_t y = 0; y < area.height; ++y) {
    for (std::uint32_t x = 0; x < area.width; ++x) {
      auto want = expected_at(area.x + static_cast<int>(x), area.y + static_cast<int>(y));
      auto px = image->pixels().subspan(image->offset(x, y), 4);
      bool same = px[3] == 255;
      for (int c = 0; c < 3; ++c) same = same && std::abs(px[c] - want[c]) <= GetParam().tolerance;
      if (!same) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_P(X11Capture, AnAreaOffTheScreenFailsAndTheNextCaptureWorks) {
  Server server(GetParam().args);
  ASSERT_TRUE(server.ok());
  auto painter = paint_root();
  auto capture = make_screen_capture();
  for (const ScreenArea bad :
       {ScreenArea{600, 0, 100, 100}, ScreenArea{-1, 0, 10, 10}, ScreenArea{0, 0, 0, 10}}) {
    auto image = capture->capture(bad);
    EXPECT_FALSE(image) << bad.x << "," << bad.y << " " << bad.width << "x" << bad.height;
  }
  auto whole = capture->capture({0, 0, 640, 480});
  ASSERT_TRUE(whole) << whole.error().chain();
  EXPECT_EQ(whole->width(), 640u);
}

TEST_P(X11Capture, CapturesFromSeveralThreadsAtOnce) {
  Server server(GetParam().args);
  ASSERT_TRUE(server.ok());
  auto painter = paint_root();
  auto capture = make_screen_capture();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        auto image = capture->capture({100 + i, 50, 50, 50});
        if (image && image->pixels()[0] >= 0xf0) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 30);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, X11Capture,
    ::testing::Values(ServerCase{"shm", {"-screen", "0", "640x480x24"}, 0},
                      ServerCase{
                          "no_shm", {"-screen", "0", "640x480x24", "-extension", "MIT-SHM"}, 0},
                      ServerCase{"depth16", {"-screen", "0", "640x480x16"}, 8}),
    [](const auto& info) { return std::string(info.param.name); });

int g_foreign_errors = 0;
int count_foreign(Display*, XErrorEvent*) {
  ++g_foreign_errors;
  return 0;
}

// Exit codes of the scenario below: 0 when every step held, else the number of the step.
int trap_scenario() {
  XSetErrorHandler(count_foreign);  // stands in for GDK's handler, installed first
  std::unique_ptr<Display, DisplayCloser> own(XOpenDisplay(nullptr));
  std::unique_ptr<Display, DisplayCloser> other(XOpenDisplay(nullptr));
  if (!own || !other) return 1;
  {
    x11::ErrorTrap trap(own.get());
    XImage* none = XGetImage(own.get(), 0x1234567, 0, 0, 1, 1, AllPlanes, ZPixmap);  // BadDrawable
    if (none) return 2;
    auto error = trap.sync_and_take();
    if (!error || error->find("BadDrawable") == std::string::npos) return 3;
    if (trap.sync_and_take()) return 4;  // taken once
    XMapWindow(other.get(), 0x1234567);  // BadWindow on a connection nobody registered
    XSync(other.get(), False);
    if (g_foreign_errors != 1) return 5;
  }
  XMapWindow(own.get(), 0x1234567);  // after the trap: the handler before it again
  XSync(own.get(), False);
  if (g_foreign_errors != 2) return 6;
  return 0;
}

// In a process of its own: the handler is installed once per process, and the scenario needs
// to install the stand-in for GDK's before it.
TEST(X11ErrorTrap, KeepsItsConnectionsErrorsAndPassesOthersOn) {
  Server server({"-screen", "0", "320x240x24"});
  ASSERT_TRUE(server.ok());
  GTEST_FLAG_SET(death_test_style, "fast");  // a fork here: the server stays the parent's
  EXPECT_EXIT(std::exit(trap_scenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel::os
