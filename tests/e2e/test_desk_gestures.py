"""Global mouse gestures: three quick presses anywhere start the scrolling actions when on."""
import time
import unittest

from xsession import XSession
from desk_support import start_qel


class DeskGesturesTest(unittest.TestCase):
    def test_triple_presses_follow_the_settings(self):
        # No window manager: a right click on the bare root opens nothing that grabs the pointer.
        with XSession(wm=False, tray=True, monitors=1, name="desk-gestures") as xs:
            qel = start_qel(xs, settings={"global_mouse_gestures": {"scroll_screenshot": True,
                                                                    "scroll_ocr": True}})
            xs.click(900, 600, button=3, repeat=3)
            self.assertEqual(qel.wait_calls(1), ["start_capture scroll_screenshot"])
            time.sleep(0.6)
            xs.click(700, 500, button=1, repeat=3)
            self.assertEqual(qel.wait_calls(2), ["start_capture scroll_screenshot",
                                                 "start_capture scroll_ocr"])
            # Two presses, the middle button and wheel turns complete nothing.
            time.sleep(0.6)
            xs.click(900, 600, button=3, repeat=2)
            time.sleep(0.6)
            xs.click(900, 600, button=2, repeat=3)
            xs.click(900, 600, button=5, repeat=3)
            time.sleep(1.5)
            self.assertEqual(qel.calls(), ["start_capture scroll_screenshot",
                                           "start_capture scroll_ocr"])

    def test_gestures_off_start_nothing(self):
        with XSession(wm=False, tray=True, monitors=1, name="desk-gestures-off") as xs:
            qel = start_qel(xs)
            xs.click(900, 600, button=3, repeat=3)
            xs.click(900, 600, button=1, repeat=3)
            time.sleep(1.5)
            self.assertEqual(qel.calls(), [])
            self.assertTrue(qel.proc.alive())


if __name__ == "__main__":
    unittest.main()
