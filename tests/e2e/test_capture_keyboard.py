"""The region selection as a user meets it while another program has the focus, under openbox,
under metacity (focus-stealing prevention) and without a window manager: the frozen screen
shows; Esc pressed soon after it shows cancels and the focused program gets no key; a drag
started soon after it shows puts exactly its pixels on the clipboard (one drag, no second
try); a second press cancels; after each end a new press works. A second instance of the
program leaves the first one's hotkeys, Esc and second press working."""
import os
import time
import unittest

from xsession import XSession, require_env, wait_for
from desk_support import start_qel
from capture_support import (MONITORS, pattern_mismatches, pattern_pixel, png_rgba, show_pattern,
                             veiled, wait_no_overlays, wait_overlays_on_monitors)

TITLE = "Kestrune QEL · Region selection"
ENTRY = require_env("QEL_DESK_ENTRY")
# Input soon after the frozen screen shows, as a quick user gives it.
SOON_S = 0.2
PROBES = [(5, 1075), (1915, 1075), (1925, 1075), (3835, 1075)]


class Desk:
    def __init__(self, xs: XSession):
        self.xs = xs
        self.typed = xs.scratch / "typed.txt"
        self.entry = xs.start([ENTRY, str(self.typed)], name="entry")
        wid = xs.wait_for_window(name="QEL entry fixture", timeout_s=20)
        if xs.want_wm:
            xs.xdotool("windowactivate", "--sync", str(wid))
        else:
            xs.xdotool("windowfocus", "--sync", str(wid))
        xs.type_text("a")  # it has the keyboard
        wait_for(lambda: self.text() == "a", 10, what="the text window to take keys")

    def text(self) -> str:
        return self.typed.read_text() if self.typed.exists() else ""


class CaptureKeyboardTest(unittest.TestCase):
    def frozen_screen_shows(self, xs: XSession):
        wait_overlays_on_monitors(xs, TITLE)

        def painted():
            return all(all(abs(g - w) <= 3 for g, w in zip(xs.pixel(x, y), veiled(pattern_pixel(x, y))))
                       for x, y in PROBES)
        wait_for(painted, 10, interval_s=0.02, what="the frozen frame under the veil")
        time.sleep(SOON_S)

    def run_desk(self, wm):
        name = f"capture-keyboard-{wm or 'nowm'}"
        with XSession(wm=wm, tray=True, name=name) as xs:
            show_pattern(xs)
            qel = start_qel(xs, settings={"ui_language": "en-US"}, recording=False)
            desk = Desk(xs)
            time.sleep(1.0)  # the overlays are made ahead, after start-up

            # Esc soon after the frozen screen shows: cancelled, nothing typed behind.
            xs.key("alt+s")
            self.frozen_screen_shows(xs)
            xs.key("Escape")
            wait_no_overlays(xs, TITLE)
            self.assertEqual(desk.text(), "a", "a key of the selection reached the text window")

            # A drag soon after it shows: exactly its pixels, at the first try.
            xs.set_clipboard_text("before")
            xs.key("alt+s")
            self.frozen_screen_shows(xs)
            x0, y0, w, h = MONITORS[1][0] + 300, 200, 320, 240
            xs.drag(x0, y0, x0 + w, y0 + h, settle_s=0.1)
            data = wait_for(lambda: "image/png" in xs.clipboard_targets() and xs.clipboard_bytes(),
                            20, what="the screenshot on the clipboard")
            wait_no_overlays(xs, TITLE)
            width, height, raw = png_rgba(data)
            self.assertEqual((width, height), (w, h))
            self.assertEqual(pattern_mismatches(raw, w, h, x0, y0), 0)

            # A second press cancels; then a new press works, and Esc again.
            xs.key("alt+s")
            self.frozen_screen_shows(xs)
            xs.key("alt+s")
            wait_no_overlays(xs, TITLE)
            xs.key("alt+s")
            self.frozen_screen_shows(xs)
            xs.key("Escape")
            wait_no_overlays(xs, TITLE)
            self.assertEqual(desk.text(), "a")
            self.assertTrue(qel.proc.alive())

    def test_under_openbox(self):
        self.run_desk("openbox")

    def test_under_metacity(self):
        self.run_desk("metacity")

    def test_without_a_window_manager(self):
        self.run_desk(False)

    def test_a_second_instance_leaves_the_first_working(self):
        with XSession(wm="metacity", tray=True, name="capture-keyboard-two") as xs:
            show_pattern(xs)
            first = start_qel(xs, settings={"ui_language": "en-US"}, recording=False)
            second = start_qel(xs, settings={"ui_language": "en-US"}, recording=False,
                               name="qel-second")
            time.sleep(1.5)
            desk = Desk(xs)
            for end in ("Escape", "alt+s"):
                xs.key("alt+s")
                self.frozen_screen_shows(xs)
                xs.key(end)
                wait_no_overlays(xs, TITLE)
            self.assertEqual(desk.text(), "a")
            self.assertTrue(first.proc.alive())
            del second


if __name__ == "__main__":
    unittest.main()
