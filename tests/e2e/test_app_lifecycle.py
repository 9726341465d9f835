"""The program as a user starts it: the panel appears frameless with its size limits, the
start-up countdown hides it into the tray, it stays resident, closing the panel hides it, and
SIGTERM or SIGINT end it cleanly with code 0."""
import re
import signal
import time
import unittest

from xsession import XSession, require_env, wait_for
from app_support import (KEEP_OPEN_BUTTON, click_in, diag_lines, panel_window, start_app,
                         wait_for_diag, wait_for_panel, wait_panel_hidden, write_settings)

QEL = require_env("QEL_BIN")


class StartupTest(unittest.TestCase):
    def test_panel_appears_counts_down_hides_and_sigterm_ends_cleanly(self):
        with XSession(wm=True, tray=True, name="app-startup") as xs:
            app, diag = start_app(xs, QEL)
            wid = wait_for_panel(xs)
            self.assertRegex(xs.window_property(wid, "WM_NORMAL_HINTS"), r"minimum size: 360 by 560")
            self.assertRegex(xs.window_property(wid, "_MOTIF_WM_HINTS"), r"= 0x2, 0x0,",
                             "the panel should have no frame")
            lines = diag_lines(diag)
            self.assertTrue(lines and re.fullmatch(r"\+     0ms diag     === session start ===",
                                                   lines[0]), lines)
            wait_panel_hidden(xs, 30)
            time.sleep(0.5)
            self.assertTrue(app.alive(), "the program should stay in the tray")
            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait_exit(20), 0)
            tail = [l.split("ms ", 1)[1] for l in diag_lines(diag)[-2:]]
            self.assertEqual(tail, ["app      exit requested (code=Some(0))",
                                    "app      event loop exited"])

    def test_panel_kept_open_then_closed_is_hidden_and_sigint_ends_cleanly(self):
        with XSession(wm=True, tray=True, name="app-close") as xs:
            app, diag = start_app(xs, QEL)
            wid = wait_for_panel(xs)
            time.sleep(1.0)  # the page is loaded and counting
            click_in(xs, wid, KEEP_OPEN_BUTTON)  # startup_cancel through the page
            time.sleep(6.5)  # past the countdown
            self.assertIsNotNone(panel_window(xs), "keep open should stop the countdown")
            xs.xdotool("windowactivate", "--sync", str(wid))
            xs.key("alt+F4")
            wait_panel_hidden(xs, 15)
            time.sleep(0.5)
            self.assertTrue(app.alive(), "closing the panel must not end the program")
            self.assertNotIn("exit requested", "\n".join(diag_lines(diag)))
            app.signal(signal.SIGINT)
            self.assertEqual(app.wait_exit(20), 0)
            wait_for_diag(diag, "event loop exited", 5)

    def test_panel_hidden_at_once_when_the_setting_is_off_and_heartbeat_is_written(self):
        with XSession(wm=True, tray=True, name="app-heartbeat") as xs:
            write_settings(xs, {"show_panel_on_start": False})
            app, diag = start_app(xs, QEL)
            wait_for_diag(diag, "=== session start ===", 60)
            time.sleep(3)
            self.assertIsNone(panel_window(xs), "the panel should be hidden at start")
            line = wait_for_diag(diag, "app      alive", 90)
            self.assertRegex(line, r"^\+ *\d+ms app      alive$")
            self.assertTrue(app.alive())


if __name__ == "__main__":
    unittest.main()
