"""Global hotkeys of the real program: each default chord reaches its action once per press, a
held chord starts it once, and a combination already taken is refused with a warning."""
import time
import unittest

from xsession import XSession, wait_for
from desk_support import start_qel


class DeskHotkeysTest(unittest.TestCase):
    def test_default_hotkeys_reach_their_actions(self):
        with XSession(wm=True, tray=True, monitors=1, name="desk-hotkeys") as xs:
            qel = start_qel(xs)
            chords = [
                ("alt+d", "toggle_dictation allowed"),
                ("alt+s", "start_capture screenshot"),
                ("alt+o", "start_capture ocr"),
                ("alt+shift+s", "start_capture scroll_screenshot"),
                ("alt+shift+o", "start_capture scroll_ocr"),
            ]
            expected = []
            for chord, call in chords:
                xs.key(chord)
                expected.append(call)
                self.assertEqual(qel.wait_calls(len(expected)), expected, chord)

            # Held down across key repeats: one press.
            xs.key_down("alt+o")
            time.sleep(1.5)
            xs.key_up("alt+o")
            expected.append("start_capture ocr")
            self.assertEqual(qel.wait_calls(len(expected)), expected)
            time.sleep(0.5)
            self.assertEqual(qel.calls(), expected)
            self.assertTrue(qel.proc.alive())

    def test_taken_combination_is_refused_and_the_rest_still_work(self):
        with XSession(wm=True, tray=True, monitors=1, name="desk-hotkeys-taken") as xs:
            first = start_qel(xs, settings={"hotkeys": {"dictate": "Alt+D", "screenshot": "Alt+S",
                                                        "ocr": "Alt+O", "scroll_screenshot": "F9",
                                                        "scroll_ocr": "F9"}})
            # The later action with the same accelerator is refused by this program's own binding.
            wait_for(lambda: "hotkey 'F9' for scroll_ocr failed to register:" in first.stderr(),
                     10, what="the refusal of the duplicate F9")
            # A second program holds the combinations of the first.
            other_home = xs.scratch / "other-home"
            other_home.mkdir()
            second = start_qel(xs, name="qel-2", home=other_home,
                               settings={"hotkeys": {"dictate": "Alt+D", "screenshot": "Ctrl+F8",
                                                     "ocr": "Alt+O", "scroll_screenshot": "F7",
                                                     "scroll_ocr": "F6"}})
            err = wait_for(lambda: "hotkey 'Alt+O' for ocr failed to register:" in second.stderr()
                           and second.stderr(), 10, what="the refusal of a taken hotkey")
            self.assertIn("hotkey 'Alt+D' for dictate failed to register:", err)
            self.assertNotIn("for screenshot failed", err)
            xs.key("ctrl+F8")
            self.assertEqual(second.wait_calls(1), ["start_capture screenshot"])
            xs.key("alt+o")
            self.assertEqual(first.wait_calls(1), ["start_capture ocr"])
            xs.key("F9")
            self.assertEqual(first.wait_calls(2), ["start_capture ocr", "start_capture scroll_screenshot"])
            self.assertTrue(first.proc.alive() and second.proc.alive())


if __name__ == "__main__":
    unittest.main()
