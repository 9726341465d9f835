"""The X session harness itself: free display, two monitors, helpers, cleanup by pid."""
import os
import unittest

from xsession import XSession, HarnessError, wait_for


class HarnessTest(unittest.TestCase):
    def test_session_has_two_monitors_and_cleans_up(self):
        with XSession(wm=True, tray=True, name="harness") as xs:
            monitors = xs.run(["xrandr", "--listmonitors"]).stdout.decode()
            self.assertIn("Monitors: 2", monitors)
            self.assertIn("*QEL-0 1920/", monitors)
            self.assertIn("+1920+0", monitors)
            sleeper = xs.start(["sleep", "600"])
            pids = [p.pid for p in xs._procs]
            scratch = xs.scratch
            self.assertTrue(os.path.isdir(xs.home))
        for pid in pids:
            with self.assertRaises(ProcessLookupError, msg=f"pid {pid} survived"):
                os.kill(pid, 0)
        self.assertFalse(scratch.exists())
        self.assertFalse(sleeper.alive())

    def test_two_sessions_get_different_displays(self):
        with XSession(monitors=1, name="h1") as a, XSession(monitors=1, name="h2") as b:
            self.assertNotEqual(a.display, b.display)

    def test_waiting_for_a_line_fails_early_when_the_program_ends(self):
        with XSession(monitors=1, name="h3") as xs:
            p = xs.start(["sh", "-c", "echo hello; exit 3"])
            self.assertEqual(p.wait_exit(10), 3)
            self.assertTrue(p.wait_for_line("hel+o"))
            with self.assertRaises(HarnessError):
                p.wait_for_line("never printed", timeout_s=5)

    def test_wait_for_times_out(self):
        with self.assertRaises(HarnessError):
            wait_for(lambda: False, timeout_s=0.2, what="nothing")


if __name__ == "__main__":
    unittest.main()
