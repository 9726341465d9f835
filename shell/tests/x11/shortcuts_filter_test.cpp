// The GTK shell's global shortcuts against a private Xvfb: the root-window filter lives exactly as
// long as its shortcuts object. Unit-labelled so that the sanitizer run sees a stale filter.
#include <gtest/gtest.h>

#include "os/tests/e2e/xvfb.hpp"
#include "qel/shell/gtk.hpp"
// After every C++ header: Xlib's macros (None, Bool, ...) would break them.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace qel::shell {
namespace {

// A key event on the root window, sent to every client that selected key events there: the way
// a grabbed key reaches the shell's root filter, without depending on the grab.
void send_root_key(int type, KeySym keysym) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Window root = DefaultRootWindow(display);
  XEvent event{};
  event.xkey.type = type;
  event.xkey.display = display;
  event.xkey.window = root;
  event.xkey.root = root;
  event.xkey.subwindow = None;
  event.xkey.time = CurrentTime;
  event.xkey.same_screen = True;
  event.xkey.keycode = XKeysymToKeycode(display, keysym);
  event.xkey.state = 0;
  XSendEvent(display, root, False, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
  XSync(display, False);
  // Let GDK read and filter what the server sent back.
  for (int turn = 0; turn < 20; ++turn) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    XSync(display, False);
  }
}

TEST(X11Shortcuts, ADroppedShellLeavesNoRootWindowFilterBehind) {
  os::testing::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  auto created = create_gtk_shell(ShellConfig{});
  ASSERT_TRUE(created.has_value()) << created.error().message();
  std::shared_ptr<Shell> shell = std::move(*created);

  int presses = 0;
  auto f9 = parse_accelerator("F9");
  ASSERT_TRUE(f9.has_value());
  ASSERT_TRUE(
      shell->shortcuts().register_shortcut(*f9, [&presses](const Shortcut&, ShortcutState state) {
        presses += state == ShortcutState::Pressed;
      }));
  // Core key events on the root window for this client (GDK itself asks through XInput 2).
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, DefaultRootWindow(display), &attributes);
  XSelectInput(display, DefaultRootWindow(display),
               attributes.your_event_mask | KeyPressMask | KeyReleaseMask);
  send_root_key(KeyPress, XK_F9);
  send_root_key(KeyRelease, XK_F9);
  ASSERT_EQ(presses, 1) << "the filter never saw the key: the test would prove nothing";

  shell.reset();  // without run(): as after a failed setup
  send_root_key(KeyPress, XK_F9);
  send_root_key(KeyRelease, XK_F9);
  EXPECT_EQ(presses, 1);
}

}  // namespace
}  // namespace qel::shell
