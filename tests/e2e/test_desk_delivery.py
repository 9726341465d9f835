"""Text delivery, the toast pill and the result window of the real program."""
import time
import unittest
from pathlib import Path

from xsession import XSession, require_env, wait_for
from desk_support import start_qel

TEXT = "Hello 你好，世界 wörld 😀\nsecond line\ttab"


class DeskDeliveryTest(unittest.TestCase):
    def test_delivered_text_is_typed_and_on_the_clipboard(self):
        entry_bin = require_env("QEL_DESK_ENTRY")
        with XSession(wm=True, tray=True, monitors=1, name="desk-delivery") as xs:
            # A stray escape sequence is not typed; the clipboard keeps it.
            raw = TEXT + "\x1b[2J"
            qel = start_qel(xs, deliver_text=raw)
            out = xs.scratch / "entry.txt"
            entry = xs.start([entry_bin, str(out)], name="entry")
            entry.wait_for_line("ready")
            wid = xs.wait_for_window(name="QEL entry fixture")
            wait_for(lambda: xs.active_window() == wid or None, 10, what="the entry focused")
            xs.key("alt+d")
            qel.wait_diag("test", "delivered pasted=true")
            typed = wait_for(lambda: out.exists() and out.read_text(encoding="utf-8") == TEXT + "[2J"
                             and out.read_text(encoding="utf-8"), 20, what="the typed text")
            self.assertEqual(typed, TEXT + "[2J")
            self.assertEqual(xs.clipboard_text(), raw)

    def test_toast_pill_keeps_the_focus_where_it_is(self):
        entry_bin = require_env("QEL_DESK_ENTRY")
        with XSession(wm=True, tray=True, name="desk-pill") as xs:  # two monitors, QEL-0 primary
            qel = start_qel(xs, deliver_text="已复制到剪贴板")
            entry = xs.start([entry_bin, str(xs.scratch / "entry.txt")], name="entry")
            entry.wait_for_line("ready")
            wid = xs.wait_for_window(name="QEL entry fixture")
            wait_for(lambda: xs.active_window() == wid or None, 10, what="the entry focused")
            xs.key("alt+s")
            pill = xs.wait_for_window(name="QEL")
            x, y, w, h = xs.geometry(pill)
            self.assertEqual((x, y), ((1920 - 220) // 2, 60), (x, y, w, h))
            self.assertEqual((w, h), (220, 40))
            time.sleep(0.5)
            self.assertEqual(xs.active_window(), wid)

    def test_result_window_is_titled_in_the_interface_language(self):
        with XSession(wm=True, tray=True, monitors=1, name="desk-result") as xs:
            qel = start_qel(xs, settings={"ui_language": "en-US"}, deliver_text="recognised 文字 text")
            xs.key("alt+o")
            first = xs.wait_for_window(name="Kestrune QEL · Recognition result")
            # The page got its text: its copy button (after the text area) puts it on the
            # clipboard, and only there, although auto paste is on.
            x, y, w, h = xs.geometry(first)
            time.sleep(1.0)
            xs.click(x + w // 2, y + h // 2)
            xs.key("Tab", "space")
            wait_for(lambda: xs.clipboard_text() == "recognised 文字 text", 10,
                     what="the result page's text on the clipboard")
            # A second result replaces the first window.
            xs.key("alt+o")
            wait_for(lambda: (lambda ids: ids and first not in ids and ids)(
                xs.find_windows(name="Kestrune QEL · Recognition result")), 15,
                what="the replacing result window")
            self.assertEqual(len(xs.find_windows(name="Kestrune QEL · Recognition result")), 1)
            self.assertEqual(qel.calls(), ["start_capture ocr", "start_capture ocr"])


if __name__ == "__main__":
    unittest.main()
