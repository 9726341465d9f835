"""The tray icon under a real tray host: clicks, the delayed menu at the icon, its items, quit."""
import re
import time
import unittest

from xsession import XSession, wait_for
from desk_support import start_qel


def menu_windows(xs):
    """Override-redirect windows mapped on the root that look like a pop-up menu."""
    tree = xs.run(["xwininfo", "-root", "-children"]).stdout.decode()
    found = []
    for m in re.finditer(r"(0x[0-9a-f]+) (\"[^\"]*\"|\(has no name\)).*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)", tree):
        wid = int(m.group(1), 16)
        w, h, x, y = (int(m.group(i)) for i in range(3, 7))
        if w < 60 or h < 60:
            continue
        attrs = xs.run(["xwininfo", "-id", str(wid)], check=False).stdout.decode()
        if "Map State: IsViewable" in attrs and "Override Redirect State: yes" in attrs:
            found.append((wid, x, y, w, h))
    return found


def icon_rect(xs):
    """The embedded icon's rectangle (x, y, width, height) on the root."""
    def probe():
        for tray in xs.find_windows(cls="trayer", visible=True):
            tree = xs.run(["xwininfo", "-children", "-id", str(tray)], check=False).stdout.decode()
            for m in re.finditer(r"0x[0-9a-f]+ .*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)", tree):
                w, h = int(m.group(1)), int(m.group(2))
                if w > 1 and h > 1:
                    return int(m.group(5)), int(m.group(6)), w, h
        return None
    return wait_for(probe, 30, what="the embedded icon")


class DeskTrayTest(unittest.TestCase):
    def test_clicks_menu_and_quit(self):
        with XSession(wm=True, tray=True, monitors=1, name="desk-tray") as xs:
            qel = start_qel(xs)
            x, y = xs.tray_icon_position()
            ix, iy, iw, ih = icon_rect(xs)
            expected = []

            # Left: a single click starts nothing, a double click OCR.
            xs.click(x, y, button=1)
            time.sleep(1.0)
            self.assertEqual(qel.calls(), [])
            self.assertIn("click Left Down", qel.diag("tray"))
            self.assertIn("click Left Up", qel.diag("tray"))
            xs.click(x, y, button=1, repeat=2)
            expected.append("start_capture ocr")
            self.assertEqual(qel.wait_calls(len(expected)), expected)

            # Middle double click: one dictation toggle with typing allowed.
            time.sleep(1.0)
            xs.click(x, y, button=2, repeat=2)
            expected.append("toggle_dictation allowed")
            self.assertEqual(qel.wait_calls(len(expected)), expected)

            # Right double click: exactly one screenshot and no menu.
            time.sleep(1.0)
            xs.click(x, y, button=3, repeat=2)
            expected.append("start_capture screenshot")
            self.assertEqual(qel.wait_calls(len(expected)), expected)
            time.sleep(1.5)
            self.assertEqual(qel.calls(), expected)
            self.assertEqual(menu_windows(xs), [])

            # Right single click: the menu opens after the click interval, at the icon.
            xs.click(x, y, button=3)
            menus = wait_for(lambda: menu_windows(xs), 10, what="the tray menu")
            _, mx, my, mw, mh = menus[0]
            # 4 px left of the icon's right edge, level with its top edge.
            self.assertEqual((mx, my), (ix + iw - 4, iy), menus)
            # Down Down Return: the second item, the screenshot.
            xs.key("Down", "Down", "Return")
            expected.append("start_capture screenshot")
            self.assertEqual(qel.wait_calls(len(expected)), expected)

            # Scrolling OCR from the menu (fifth item).
            time.sleep(0.5)
            xs.click(x, y, button=3)
            wait_for(lambda: menu_windows(xs), 10, what="the tray menu again")
            xs.key("Down", "Down", "Down", "Down", "Down", "Return")
            expected.append("start_capture scroll_ocr")
            self.assertEqual(qel.wait_calls(len(expected)), expected)

            # Quit (the last item) ends the program with code 0.
            time.sleep(0.5)
            xs.click(x, y, button=3)
            wait_for(lambda: menu_windows(xs), 10, what="the tray menu for quit")
            xs.key("Up", "Return")
            self.assertEqual(qel.proc.wait_exit(15), 0)
            self.assertIn("exit requested (code=Some(0))", qel.diag("app"))


if __name__ == "__main__":
    unittest.main()
