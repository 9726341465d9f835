"""The screenshot preview in the real program under Xvfb (openbox): after a region screenshot the
preview window (opened by the test program behind QEL_PREVIEW_BIN on Alt+Shift+O, since no action
of the program opens it) shows the screenshot with its size, copies it to the clipboard again
and discards it, after which the preview has nothing to show."""
import os
import re
import time
import unittest

from xsession import XSession, require_env, wait_for
from desk_support import start_qel
from capture_support import (click_word, line_on_screen, pattern_mismatches, png_rgba, show_pattern,
                             wait_no_overlays, wait_overlays_on_monitors, words_on_screen)

PREVIEW_BIN = require_env("QEL_PREVIEW_BIN")
TITLE = "Kestrune QEL · Region selection"
PREVIEW_SIZE = (720, 540)
REGION = (2200, 150, 420, 260)  # on the second monitor


class CapturePreviewTest(unittest.TestCase):
    def test_preview_shows_copies_and_discards(self):
        with XSession(wm=True, tray=True, name="capture-preview") as xs:
            show_pattern(xs)
            os.environ["QEL_BIN"] = PREVIEW_BIN  # start_qel's real program: this one
            qel = start_qel(xs, settings={"ui_language": "en-US"}, recording=False)

            x, y, w, h = REGION
            xs.key("alt+s")
            wait_overlays_on_monitors(xs, TITLE)
            time.sleep(0.5)
            xs.drag(x, y, x + w, y + h)
            wait_no_overlays(xs, TITLE)

            def preview():
                for wid in xs.find_windows(name="Kestrune QEL.*"):
                    if xs.geometry(wid)[2:] == PREVIEW_SIZE:
                        return wid
                return None

            xs.key("alt+shift+o")
            wid = wait_for(preview, 30, what="the preview window, shown by its page")
            box = xs.geometry(wid)

            def text():
                return " ".join(word for word, *_ in words_on_screen(xs, box, "preview"))

            # Its toolbar's first line: "Original: 420 × 260 px".
            size_line = (box[0], box[1] + 55, 300, 36)
            shown = wait_for(lambda: (t := line_on_screen(xs, size_line, "preview-size"))
                             and re.search(r"Original:?\s*420\s*[x×*]\s*260\s*px", t, re.I),
                             30, interval_s=1.0, what="the screenshot's size in the preview")
            self.assertTrue(shown)

            # Copy: the clipboard holds the screenshot again.
            xs.set_clipboard_text("something else")
            click_word(xs, box, "Copy", "preview-copy")
            data = wait_for(lambda: "image/png" in xs.clipboard_targets() and xs.clipboard_bytes(),
                            20, what="the copied screenshot")
            width, height, raw = png_rgba(data)
            self.assertEqual((width, height), (w, h))
            self.assertEqual(pattern_mismatches(raw, w, h, x, y), 0)

            # Discard: the window goes and so does the screenshot.
            time.sleep(2.0)  # the copy button's caption comes back
            click_word(xs, box, "Discard", "preview-discard")
            wait_for(lambda: preview() is None, 20, what="the preview window to close")
            xs.key("alt+shift+o")
            wid = wait_for(preview, 30, what="a new preview window")
            wait_for(lambda: "failed" in text(), 30, interval_s=1.0,
                     what="the preview saying there is nothing to show")
            self.assertTrue(qel.proc.alive())


if __name__ == "__main__":
    unittest.main()
