// Clipboard, XTest input and the XRecord listener against a real X server of their own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <qel/os/clipboard.hpp>
#include <qel/os/input.hpp>
#include <qel/os/mouse_hook.hpp>
#include <qel/os/text_chars.hpp>
#include <thread>

#include "xvfb.hpp"

// Xlib's macros (None, Bool, Status, ...) clash with names in the headers above: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace qel::os {
namespace {

using namespace std::chrono_literals;

// The statics make the tests of this process share one server and one GTK initialisation. The &&
// keeps GTK from being initialised when the server did not start, and a failure is remembered for
// the later tests.
bool display_ready() {
  static testing::PrivateXvfb xvfb;
  static const bool gtk_ok = xvfb.ok() && gtk_init_check(nullptr, nullptr);
  return gtk_ok;
}

// Runs the GTK main loop until `done` holds or the time runs out.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  // The condition is tested before the clock, so one that already holds succeeds without serving
  // GTK at all.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A worker whose end the main loop waits for, serving GTK meanwhile.
template <class F>
void run_beside_main_loop(F&& work) {
  std::atomic<bool> finished{false};
  GMainContext* ctx = g_main_context_default();
  // While this thread owns the default context the worker cannot become its owner, so GLib
  // callbacks posted there run here, in the loop below.
  ASSERT_TRUE(g_main_context_acquire(ctx));
  std::thread worker([&] {
    work();
    finished = true;
  });
  // A timeout is recorded without returning, because the worker must still be joined: destroying a
  // joinable std::thread ends the process.
  EXPECT_TRUE(pump_until([&] { return finished.load(); }, 30s));
  worker.join();
  g_main_context_release(ctx);
}

// Blocks until the command closes its output. The result is empty when the command cannot be
// started, and the exit status is not reported.
std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// A focused text view at the top-left corner that keystrokes land in; destroyed with the test.
class FocusedTextView {
 public:
  explicit FocusedTextView(int width) : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
    gtk_window_set_default_size(GTK_WINDOW(window_), width, 200);
    gtk_window_move(GTK_WINDOW(window_), 0, 0);
    view_ = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(window_), view_);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(view_);
  }
  ~FocusedTextView() { gtk_widget_destroy(window_); }
  FocusedTextView(const FocusedTextView&) = delete;
  FocusedTextView& operator=(const FocusedTextView&) = delete;

  // Mapped, then a moment for the window manager to give it the focus.
  bool ready() const {
    if (!pump_until([&] { return gtk_widget_get_mapped(window_); })) return false;
    // A condition that never holds turns this into a plain 200 ms of serving GTK, so the result is
    // ignored.
    pump_until([] { return false; }, 200ms);
    return true;
  }

  std::string text() const {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_));
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buffer, &a, &b);
    // GTK returns a newly allocated string; g_autofree releases it after the copy below is made.
    g_autofree char* t = gtk_text_buffer_get_text(buffer, &a, &b, FALSE);
    return std::string(t);
  }

 private:
  GtkWidget* window_;
  GtkWidget* view_ = nullptr;
};

TEST(XTestInput, TypesUnicodeTabsAndLineBreaksIntoATextView) {
  ASSERT_TRUE(display_ready());
  FocusedTextView view(400);
  ASSERT_TRUE(view.ready());
  auto text_of = [&] { return view.text(); };

  // Holds characters of one, two, three and four UTF-8 bytes, plus a tab and a line break, which
  // go through keysyms of their own.
  const std::string typed = "Ab \xC3\xA9 \xE4\xBD\xA0\xE5\xA5\xBD\xF0\x9F\x98\x80\tz\nend";
  auto input = make_input();
  run_beside_main_loop([&] {
    auto injector = input->create_injector();
    ASSERT_TRUE(injector.has_value()) << injector.error().message();
    ASSERT_TRUE((*injector)->move_pointer(50, 50).has_value());
    for (std::size_t i = 0; i < typed.size();) {
      // Four-byte steps keep whole characters here: the text is built for it.
      std::size_t len = 1;
      const unsigned char b = static_cast<unsigned char>(typed[i]);
      // The lead byte tells the length: 'A' is below 0x80 and gives 1, 0xC3 gives 2, 0xE4 gives 3
      // and 0xF0 gives 4.
      len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      ASSERT_TRUE((*injector)->type_text(typed.substr(i, len)).has_value());
      i += len;
    }
  });
  EXPECT_TRUE(pump_until([&] { return text_of() == typed; }));
  // Repeats the comparison so that a failure prints both texts, which the wait above cannot do.
  EXPECT_EQ(text_of(), typed);
}

// More distinct characters than there are spare keycodes (19 on Xvfb), typed back to back: a
// reused code must not change under a key its client has not read yet.
TEST(XTestInput, ManyDistinctCharactersReuseSpareKeycodesSafely) {
  ASSERT_TRUE(display_ready());
  FocusedTextView view(600);
  ASSERT_TRUE(view.ready());
  auto text_of = [&] { return view.text(); };
  std::u32string chars;
  // With 19 spare codes, 48 characters go round the slots twice (38) and 10 slots into a third
  // pass.
  for (char32_t c = 0x4E00; c < 0x4E00 + 48; ++c) chars.push_back(c);
  const std::string typed = encode_utf8(chars);
  auto input = make_input();
  run_beside_main_loop([&] {
    auto injector = input->create_injector();
    ASSERT_TRUE(injector.has_value());
    ASSERT_TRUE((*injector)->move_pointer(60, 60).has_value());
    // Slices by code point, four at a time in 12 calls, so that no multi-byte character is cut.
    for (std::size_t i = 0; i < chars.size(); i += 4) {
      ASSERT_TRUE((*injector)->type_text(encode_utf8(chars.substr(i, 4))).has_value());
    }
  });
  EXPECT_TRUE(pump_until([&] { return text_of() == typed; }));
  EXPECT_EQ(text_of(), typed);
}

TEST(XTestInput, NulFailsAndHeldKeysAreReleasedWithTheInjector) {
  ASSERT_TRUE(display_ready());
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const KeyCode control = XKeysymToKeycode(x, XK_Control_L);
  auto is_down = [&] {
    char keys[32];
    XQueryKeymap(x, keys);
    // The server reports one bit per keycode: a keycode of 37 would be byte 4, bit 5.
    return (keys[control / 8] & (1 << (control % 8))) != 0;
  };
  auto input = make_input();
  {
    auto injector = input->create_injector();
    ASSERT_TRUE(injector.has_value());
    // The explicit length keeps the NUL in the string. type_text checks all characters before it
    // sends any, so the leading "a" is not typed either.
    EXPECT_FALSE((*injector)->type_text(std::string("a\0b", 3)).has_value());
    ASSERT_TRUE((*injector)->key(Key::Control, KeyAction::Press).has_value());
    EXPECT_TRUE(is_down());
  }
  // The injector's destructor released the key at the end of the block and synced its connection,
  // so this other connection already sees it up.
  EXPECT_FALSE(is_down());
}

TEST(GtkClipboard, TextAndImageAreReadableByOtherClients) {
  ASSERT_TRUE(display_ready());
  auto clipboard = make_clipboard();
  std::string text_back, png_back;
  const std::string text = "\xE4\xBD\xA0\xE5\xA5\xBD clip\nline";
  // The clipboard's owner has to answer xclip's request from the GTK loop, so the blocking read
  // happens on the worker while this thread serves GTK.
  run_beside_main_loop([&] {
    ASSERT_TRUE(clipboard->set_text(text).has_value());
    text_back = run_output("timeout 10 xclip -selection clipboard -o");
    // Two RGBA pixels, an opaque red and a half-transparent blue: 2 x 1 x 4 = 8 bytes.
    const std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 0, 255, 128};
    ASSERT_TRUE(clipboard->set_image(rgba, 2, 1).has_value());
    png_back = run_output("timeout 10 xclip -selection clipboard -t image/png -o");
  });
  EXPECT_EQ(text_back, text);
  ASSERT_GE(png_back.size(), 8u);
  // A PNG file opens with an 8-byte signature whose bytes 1 to 3 are these letters.
  EXPECT_EQ(png_back.substr(1, 3), "PNG");
}

TEST(GtkClipboard, RefusesAnImageWhoseBufferDoesNotMatchItsSize) {
  ASSERT_TRUE(display_ready());
  auto clipboard = make_clipboard();
  // One byte short of the 8 that a 2 x 1 RGBA image takes.
  const std::vector<std::uint8_t> rgba(7, 0);
  EXPECT_FALSE(clipboard->set_image(rgba, 2, 1).has_value());
  EXPECT_FALSE(clipboard->set_image({}, 0, 0).has_value());
}

TEST(XRecordMouseHook, ReportsPressesReleasesMovesAndWheelTurnsApart) {
  ASSERT_TRUE(display_ready());
  auto hook = make_mouse_hook();
  std::mutex mutex;
  std::vector<MouseEvent> events;
  Result<void> outcome;
  // run() blocks until stop(), so it needs a thread of its own. That thread writes outcome, which
  // is read only after the join.
  std::thread listener([&] {
    outcome = hook->run([&](const MouseEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    });
  });
  auto input = make_input();
  auto injector = input->create_injector();
  ASSERT_TRUE(injector.has_value());
  // The hook is live once a move comes through.
  auto count = [&] {
    std::lock_guard lock(mutex);
    return events.size();
  };
  for (int i = 0; i < 200 && count() == 0; ++i) {
    // x alternates between 5 and 6 so that each call really moves the pointer; a move to the same
    // spot might produce no event. The probing lasts about 4 seconds at most.
    ASSERT_TRUE((*injector)->move_pointer(5 + i % 2, 5).has_value());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(count(), 0u);
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  {
    std::lock_guard lock(mutex);
    // Drops the probe moves, since the checks below go by exact index.
    events.clear();
  }
  ASSERT_TRUE((*injector)->move_pointer(110, 120).has_value());
  XTestFakeButtonEvent(x, 3, True, CurrentTime);
  XTestFakeButtonEvent(x, 3, False, CurrentTime);
  // The buttons go out on GDK's connection and the moves and wheel on the injector's. The server
  // keeps order only within a connection, so each side syncs before the other one sends.
  XSync(x, False);
  // Sends a press and a release of button 5, which the hook must fold into one event. That makes
  // six in all: move, press, release, wheel, press, release.
  ASSERT_TRUE((*injector)->wheel(1).has_value());
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XSync(x, False);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (count() < 6 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  // Must come before the join, because the listener's run() returns only once its context is
  // disabled.
  hook->stop();
  listener.join();
  EXPECT_TRUE(outcome.has_value());

  using K = MouseEvent::Kind;
  std::lock_guard lock(mutex);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].kind, K::Move);
  EXPECT_EQ(events[0].x_px, 110);
  EXPECT_EQ(events[0].y_px, 120);
  EXPECT_EQ(events[1].kind, K::Press);
  EXPECT_EQ(events[1].button, MouseButton::Right);
  EXPECT_EQ(events[2].kind, K::Release);
  EXPECT_EQ(events[3].kind, K::Wheel);
  EXPECT_EQ(events[3].wheel_notches, 1);
  EXPECT_EQ(events[4].kind, K::Press);
  EXPECT_EQ(events[4].button, MouseButton::Left);
  EXPECT_EQ(events[5].kind, K::Release);
}

}  // namespace
}  // namespace qel::os

// GTK's font stack keeps process-lifetime caches that LeakSanitizer reports at exit.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its unmangled name, hence the C linkage. A leak is
  // ignored when a pattern matches a frame of its allocation stack.
  return "leak:libfontconfig.so\nleak:libpango\nleak:libgtk-3.so\n";
}
