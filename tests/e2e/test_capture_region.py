"""Region screenshots in the real program under Xvfb with two 1920x1080 monitors and known pixels
on the root window, as a user takes them:

- Alt+S freezes both monitors and opens one overlay per monitor covering it exactly, above other
  windows, without a taskbar entry, the primary one focused, showing the frozen image under its
  veil; a drag on the second monitor puts exactly that region on the clipboard as a PNG; the
  panel shows it as the latest screenshot with its size; two saves in one go give two files
  under Pictures/QEL; Esc and a second press cancel; the tray and its menu open the same overlays
  (under openbox);
- without a window manager the overlays cover the monitors as well, and the mouse gesture opens
  them too."""
import re
import time
import unittest

from xsession import XSession, wait_for
from desk_support import start_qel
from capture_support import (MONITORS, click_word, overlay_windows, pattern_mismatches,
                             pattern_pixel, png_rgba, show_pattern, use_pictures_folder, veiled,
                             wait_no_overlays, wait_overlays_on_monitors, words_on_screen)

TITLE = "Kestrune QEL · Region selection"
PANEL_TITLE = "Kestrune QEL"
PANEL_SIZE = (420, 660)

# The selection on the second monitor, in that monitor's pixels, and where it is on the screen.
SELECTION = (300, 200, 600, 500)
SELECTION_ON_SCREEN = (MONITORS[1][0] + SELECTION[0], SELECTION[1])

# Points of the frozen image checked under the veil: corners and middles of both monitors.
PROBES = [(0, 1079), (1919, 1079), (960, 700), (1920, 1079), (3839, 1079), (2880, 700),
          (3839, 300)]


def focused_window(xs: XSession):
    out = xs.run(["xdotool", "getwindowfocus"], check=False).stdout.decode().strip()
    return int(out) if out.isdigit() else None


class CaptureRegionTest(unittest.TestCase):
    def assert_overlays_cover_the_monitors(self, xs: XSession, wm: bool):
        overlays = wait_overlays_on_monitors(xs, TITLE)
        time.sleep(0.5)  # let the pages paint
        for x, y in PROBES:
            got = xs.pixel(x, y)
            want = veiled(pattern_pixel(x, y))
            self.assertTrue(all(abs(g - w) <= 3 for g, w in zip(got, want)),
                            f"at ({x}, {y}) the overlay shows {got}, the veiled frame is {want}")
        primary = overlays[0][0]
        self.assertEqual(focused_window(xs), primary, "the primary monitor's overlay has the focus")
        if wm:
            for wid, _ in overlays:
                state = xs.window_property(wid, "_NET_WM_STATE")
                self.assertIn("_NET_WM_STATE_ABOVE", state)
                self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", state)
        return overlays

    def cancel_with(self, xs: XSession, *keys: str):
        xs.key(*keys)
        wait_no_overlays(xs, TITLE)

    def drag_and_read_clipboard(self, xs: XSession, x0: int, y0: int, w: int, h: int) -> bytes:
        xs.set_clipboard_text("before")
        xs.drag(x0, y0, x0 + w, y0 + h)
        data = wait_for(lambda: "image/png" in xs.clipboard_targets() and xs.clipboard_bytes(),
                        20, what="the screenshot on the clipboard")
        wait_no_overlays(xs, TITLE)
        width, height, raw = png_rgba(data)
        self.assertEqual((width, height), (w, h))
        self.assertEqual(pattern_mismatches(raw, w, h, x0, y0), 0,
                         "the clipboard image is not the selected region pixel for pixel")
        return data

    def test_screenshot_from_every_trigger_under_openbox(self):
        with XSession(wm=True, tray=True, name="capture-region-wm") as xs:
            show_pattern(xs)
            pictures = use_pictures_folder(xs)
            qel = start_qel(xs, settings={"ui_language": "en-US"}, recording=False)

            xs.key("alt+s")
            self.assert_overlays_cover_the_monitors(xs, wm=True)
            self.drag_and_read_clipboard(xs, *SELECTION_ON_SCREEN, *SELECTION[2:])

            # The panel (tray menu, sixth item) shows it as the latest screenshot with its size.
            tray = xs.tray_icon_position()
            xs.click(*tray, button=3)
            time.sleep(1.0)
            xs.key(*(["Down"] * 6), "Return")
            panel = wait_for(lambda: next((w for w in xs.find_windows(name=PANEL_TITLE)
                                           if xs.geometry(w)[2:] == PANEL_SIZE), None), 30,
                             what="the panel")
            box = xs.geometry(panel)
            xs.click(box[0] + 200, box[1] + 20)  # focus: the page fetches the latest screenshot
            wait_for(lambda: any(w == "Latest" for w, *_ in words_on_screen(xs, box, "panel")),
                     30, interval_s=1.0, what="the latest screenshot's card on the panel")

            # Two saves in one go: two files, neither written over the other.
            click_word(xs, box, "Save", "panel-save")
            xs.click(*_mouse(xs))
            folder = pictures / "QEL"
            saved = wait_for(lambda: (sorted(folder.glob("*.png"))
                                      if len(list(folder.glob("*.png"))) >= 2 else None), 20,
                             what="two saved screenshots")
            self.assertEqual(len(saved), 2, saved)
            for path in saved:
                self.assertTrue(re.fullmatch(r"qel-screenshot-\d{8}-\d{6}(-\d+)?\.png", path.name),
                                path.name)
                width, height, raw = png_rgba(path.read_bytes())
                self.assertEqual((width, height), SELECTION[2:])
                self.assertEqual(pattern_mismatches(raw, width, height, *SELECTION_ON_SCREEN), 0)

            # Below its thumbnail the card gives the size.
            xs.move(box[0] + 200, box[1] + 400)
            for _ in range(4):
                xs.xdotool("click", "5")
                time.sleep(0.05)

            def size_shown():
                text = " ".join(w for w, *_ in words_on_screen(xs, box, "panel-size"))
                return re.search(r"600\s*[x×]\s*500\s*px", text, re.I)
            wait_for(size_shown, 30, interval_s=1.0, what="600 × 500 px on the panel")

            # Esc and a second press cancel the selection.
            xs.key("alt+s")
            wait_overlays_on_monitors(xs, TITLE)
            time.sleep(0.5)
            self.cancel_with(xs, "Escape")
            xs.key("alt+s")
            wait_overlays_on_monitors(xs, TITLE)
            time.sleep(0.5)
            self.cancel_with(xs, "alt+s")

            # The tray's right double click and its menu's screenshot item open the same overlays.
            time.sleep(0.5)
            xs.click(*tray, button=3, repeat=2)
            wait_overlays_on_monitors(xs, TITLE)
            time.sleep(0.5)
            self.cancel_with(xs, "Escape")
            time.sleep(1.0)
            xs.click(*tray, button=3)
            time.sleep(1.0)
            xs.key("Down", "Down", "Return")
            wait_overlays_on_monitors(xs, TITLE)
            time.sleep(0.5)
            self.cancel_with(xs, "Escape")
            self.assertTrue(qel.proc.alive())

    def test_overlays_and_gesture_without_a_window_manager(self):
        with XSession(wm=False, tray=True, name="capture-region-nowm") as xs:
            show_pattern(xs)
            qel = start_qel(xs, recording=False, settings={
                "ui_language": "en-US",
                "global_mouse_gestures": {"scroll_screenshot": True, "scroll_ocr": False}})

            xs.key("alt+s")
            self.assert_overlays_cover_the_monitors(xs, wm=False)
            self.drag_and_read_clipboard(xs, 500, 300, 640, 360)

            # Three right presses on the bare screen: the scrolling screenshot's selection.
            time.sleep(0.5)
            xs.click(900, 600, button=3, repeat=3)
            self.assert_overlays_cover_the_monitors(xs, wm=False)
            self.cancel_with(xs, "Escape")
            self.assertEqual(overlay_windows(xs, TITLE), [])
            self.assertTrue(qel.proc.alive())


def _mouse(xs: XSession) -> tuple[int, int]:
    out = xs.run(["xdotool", "getmouselocation", "--shell"]).stdout.decode()
    values = dict(line.split("=") for line in out.split())
    return int(values["X"]), int(values["Y"])


if __name__ == "__main__":
    unittest.main()
