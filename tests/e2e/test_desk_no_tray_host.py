"""Without a tray host nobody embeds the icon: the panel must stay on screen, since nothing else
could bring the program back; with a tray host the panel hides into it."""
import time
import unittest

from xsession import XSession, wait_for
from desk_support import start_qel

PANEL = "Kestrune QEL"


def panels(xs):
    """The visible panel windows (the tray icon's own window carries the same name)."""
    return [w for w in xs.find_windows(name=PANEL) if xs.geometry(w)[2] > 100]


class DeskNoTrayHostTest(unittest.TestCase):
    def test_panel_stays_without_a_tray_host(self):
        with XSession(wm=True, tray=False, monitors=1, name="desk-no-tray") as xs:
            qel = start_qel(xs)
            wait_for(lambda: "no tray host has embedded the icon; the panel stays open" in qel.stderr(),
                     20, what="the warning about the missing tray host")
            panel = panels(xs)
            self.assertTrue(panel)
            self.assertIn("icon not embedded: panel kept open", qel.diag("tray"))
            # Closing the panel keeps it too.
            xs.xdotool("windowactivate", "--sync", str(panel[0]))
            xs.key("alt+F4")
            qel.wait_diag("tray", "icon not embedded: panel kept open", count=2, timeout_s=20)
            self.assertEqual(panels(xs), panel)
            self.assertTrue(qel.proc.alive())

    def test_panel_hides_into_a_tray_host(self):
        with XSession(wm=True, tray=True, monitors=1, name="desk-tray-host") as xs:
            qel = start_qel(xs)
            wait_for(lambda: not panels(xs), 20, what="the panel hidden into the tray")
            self.assertNotIn("no tray host", qel.stderr())


if __name__ == "__main__":
    unittest.main()
