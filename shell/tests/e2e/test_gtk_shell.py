"""The GTK/WebKitGTK shell under Xvfb, driven through its fixture program: a page served from
the asset table talking to native code over the bridge, window attributes, close requests,
the tray icon in trayer, and global shortcuts grabbed on the root window."""
import re
import time
import unittest

from xsession import XSession, require_env, wait_for

FIXTURE = require_env("QEL_SHELL_FIXTURE")


def reports(proc, label="main"):
    prefix = f"REPORT {label}: "
    return [l[len(prefix):] for l in proc.lines() if l.startswith(prefix)]


class PageBridgeTest(unittest.TestCase):
    def test_page_calls_native_commands_and_receives_held_events(self):
        with XSession(wm=True, name="shell-bridge") as xs:
            app = xs.start([FIXTURE])
            app.wait_for_line(r"^REPORT main: subscribed$", 60)
            got = reports(app)
            expected = {
                "label main",
                # The policy refuses the page's inline script; data: images and own files load.
                "inline blocked",
                'echo ok {"s":"é","x":1}',
                "noargs ok {}",
                'fail err "boom: raw text"',
                'unknown err "Command no_such_command not found"',
                'acl err "Command plugin:window|set_size not allowed by ACL"',
                "dataimg 1",
                "fetch refused",
                "self text/javascript nosniff",
                # Emitted by the setup step before the page subscribed (to all, then to "main").
                'event early {"n":1}',
                'event early {"n":2}',
            }
            self.assertTrue(expected.issubset(set(got)), f"missing: {expected - set(got)}")
            self.assertLess(got.index('event early {"n":1}'), got.index('event early {"n":2}'))
            app.wait_for_line(r"^REPORT main: location qel://app/index.html$")
            self.assertIn("open refused", reports(app))
            self.assertIn('later ok "later"', reports(app))
            self.assertIn('event ping {"from":"thread"}', reports(app))
            # Timers armed from that thread fire on the main loop, in the order they fall due.
            app.wait_for_line(r'^REPORT main: event ping \{"from":"timer","n":2\}$')
            got = reports(app)
            self.assertLess(got.index('event ping {"from":"timer","n":1}'),
                            got.index('event ping {"from":"timer","n":2}'))
            self.assertIn("MONITORS 2", app.lines())
            self.assertIn("PRIMARY 0,0 1920x1080", app.lines())

    def test_hidden_window_loads_its_page_and_gets_its_events(self):
        with XSession(wm=True, name="shell-hidden") as xs:
            app = xs.start([FIXTURE, "--hidden-second"])
            app.wait_for_line(r"^REPORT second: subscribed$", 60)
            got = reports(app, "second")
            self.assertIn('event early {"n":3}', got)
            self.assertIn('event early {"n":1}', got)
            self.assertNotIn('event early {"n":2}', got)  # that one went to "main" only
            # The fixture shows it once its page is subscribed: on top, no taskbar entry, and it
            # does not take the focus from "main".
            main = xs.wait_for_window(name="Fixture Main")
            xs.xdotool("windowactivate", "--sync", str(main))
            app.wait_for_line(r"^SHOWN second$")
            second = xs.wait_for_window(name="Fixture Second")
            self.assertEqual(xs.geometry(second), (100, 60, 220, 40))
            state = xs.window_property(second, "_NET_WM_STATE")
            self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", state)
            self.assertIn("_NET_WM_STATE_ABOVE", state)
            time.sleep(0.5)
            self.assertEqual(xs.active_window(), main)

    def test_drag_region_moves_and_double_click_maximizes(self):
        with XSession(wm=True, name="shell-drag") as xs:
            app = xs.start([FIXTURE])
            wid = xs.wait_for_window(name="Fixture Main")
            app.wait_for_line(r"^REPORT main: subscribed$", 60)
            x, y, w, h = xs.geometry(wid)
            # A press on the button inside the bar is a click, not a drag.
            xs.click(x + 8, y + 10)
            app.wait_for_line(r"^REPORT main: button clicked$")
            self.assertEqual(xs.geometry(wid)[:2], (x, y))
            xs.drag(x + 200, y + 20, x + 500, y + 320)
            moved = wait_for(lambda: xs.geometry(wid)[:2] != (x, y) and xs.geometry(wid), 10,
                             what="the window to move")
            self.assertAlmostEqual(moved[0] - x, 300, delta=20)
            self.assertAlmostEqual(moved[1] - y, 300, delta=20)
            mx, my, _, _ = moved
            xs.click(mx + 200, my + 20, repeat=2)
            wait_for(lambda: xs.geometry(wid)[2] > w + 500, 10, what="the window to maximize")

    def test_frameless_window_with_minimum_size_and_prevented_close(self):
        with XSession(wm=True, name="shell-window") as xs:
            app = xs.start([FIXTURE])
            wid = xs.wait_for_window(name="Fixture Main")
            app.wait_for_line(r"^READY$")
            x, y, w, h = xs.geometry(wid)
            self.assertEqual((w, h), (420, 660))
            hints = xs.window_property(wid, "WM_NORMAL_HINTS")
            self.assertRegex(hints, r"minimum size: 360 by 560")
            motif = xs.window_property(wid, "_MOTIF_WM_HINTS")
            self.assertRegex(motif, r"0x2, 0x0, 0x0", "decorations should be off")
            # The window manager's close: the fixture prevents it and hides the window.
            xs.xdotool("windowactivate", "--sync", str(wid))
            xs.key("alt+F4")
            app.wait_for_line(r"^CLOSE-REQUESTED main$")
            xs.wait_for_no_window(name="Fixture Main")
            time.sleep(0.3)
            self.assertTrue(app.alive())
            self.assertNotIn("DESTROYED main", app.lines())

    def test_page_minimizes_hides_and_closes_its_own_window(self):
        with XSession(wm=True, name="shell-own") as xs:
            app = xs.start([FIXTURE])
            wid = xs.wait_for_window(name="Fixture Main")
            app.wait_for_line(r"^REPORT main: subscribed$", 60)
            xs.xdotool("windowactivate", "--sync", str(wid))
            xs.key("m")
            app.wait_for_line(r"^REPORT main: minimize ok undefined$")
            wait_for(lambda: "Iconic" in xs.window_property(wid, "WM_STATE"), 10, what="iconic state")
            xs.xdotool("windowactivate", "--sync", str(wid))
            wait_for(lambda: "Normal" in xs.window_property(wid, "WM_STATE"), 10, what="normal state")
            xs.key("h")
            app.wait_for_line(r"^REPORT main: hide ok undefined$")
            xs.wait_for_no_window(name="Fixture Main")
            self.assertNotIn("CLOSE-REQUESTED main", app.lines())
            self.assertTrue(app.alive())

    def test_closing_the_last_window_raises_an_exit_request_without_code(self):
        with XSession(wm=True, name="shell-exit") as xs:
            app = xs.start([FIXTURE, "--exit-on-close"])
            wid = xs.wait_for_window(name="Fixture Main")
            app.wait_for_line(r"^REPORT main: subscribed$", 60)
            xs.xdotool("windowactivate", "--sync", str(wid))
            xs.key("c")  # the page closes its own window: the close request is not prevented
            app.wait_for_line(r"^CLOSE-REQUESTED main$")
            app.wait_for_line(r"^DESTROYED main$")
            app.wait_for_line(r"^EXIT-REQUEST None$")
            self.assertEqual(app.wait_exit(20), 0)

    def test_an_exit_asked_from_another_thread_after_the_loop_ended_changes_nothing(self):
        with XSession(wm=True, name="shell-late-exit") as xs:
            app = xs.start([FIXTURE, "--exit-on-close", "--late-exit"])
            wid = xs.wait_for_window(name="Fixture Main")
            app.wait_for_line(r"^REPORT main: subscribed$", 60)
            xs.xdotool("windowactivate", "--sync", str(wid))
            xs.key("c")
            app.wait_for_line(r"^EXITED$")
            self.assertEqual(app.wait_exit(20), 0)
            self.assertIn("LATE-EXIT-RETURNED", app.lines())
            self.assertIn("LATE-TIMER-REFUSED the event loop has ended", app.lines())
            self.assertNotIn("LATE-TIMER-RAN", app.lines())
            self.assertIn("RUN-RETURNED 0", app.lines())


class TrayTest(unittest.TestCase):
    def test_icon_embeds_reports_clicks_and_pops_its_menu(self):
        with XSession(wm=True, tray=True, name="shell-tray") as xs:
            app = xs.start([FIXTURE, "--tray"])
            app.wait_for_line(r"^READY$")
            cx, cy = xs.tray_icon_position()
            xs.click(cx, cy, 1)
            app.wait_for_line(r"^TRAY Click Left Down rect \d+,\d+ \d+x\d+$")
            m = app.wait_for_line(r"^TRAY Click Left Up rect (\d+),(\d+) (\d+)x(\d+)$")
            rx, ry, rw, rh = map(int, m.groups())
            self.assertTrue(rx <= cx < rx + rw and ry <= cy < ry + rh, m.group(0))
            xs.click(cx, cy, 1, repeat=2)
            app.wait_for_line(r"^TRAY DoubleClick Left rect")
            xs.click(cx, cy, 3)
            app.wait_for_line(r"^TRAY Click Right Up")
            app.wait_for_line(r"^POPUP$")
            time.sleep(0.5)
            xs.key("Up", "Return")
            app.wait_for_line(r"^MENU quit$")
            app.wait_for_line(r"^EXIT-REQUEST Some\(0\)$")
            self.assertEqual(app.wait_exit(20), 0)


class ShortcutTest(unittest.TestCase):
    def test_one_press_per_hold_lock_variants_and_taken_combinations(self):
        with XSession(wm=True, name="shell-keys") as xs:
            app = xs.start([FIXTURE, "--shortcut=Alt+Shift+S", "--shortcut=alt + shift + s",
                            "--shortcut=Alt+", "--shortcut=F9"])
            app.wait_for_line(r"^READY$")
            lines = app.lines()
            self.assertIn("SHORTCUT-REGISTERED Alt+Shift+S", lines)
            self.assertIn("SHORTCUT-FAILED Alt+Shift+S is already registered", lines)
            self.assertTrue(any(l.startswith("SHORTCUT-INVALID ") for l in lines), lines)
            self.assertIn("SHORTCUT-REGISTERED F9", lines)

            # Held for a while: auto-repeat must not give more presses.
            xs.key_down("alt+shift+s")
            time.sleep(1.2)
            xs.key_up("alt+shift+s")
            app.wait_for_line(r"^SHORTCUT Alt\+Shift\+S Released$")
            self.assertEqual(app.lines().count("SHORTCUT Alt+Shift+S Pressed"), 1)

            # NumLock on: the grab variants still match.
            xs.key("Num_Lock")
            start = len(app.lines())
            xs.key("F9")
            app.wait_for_line(r"^SHORTCUT F9 Released$", after=start)
            xs.key("Num_Lock")

            # A second program cannot take a combination this one holds.
            other = xs.start([FIXTURE, "--shortcut=F9"], name="fixture-2")
            other.wait_for_line(r"^SHORTCUT-FAILED F9 is already taken by another program$")

    def test_a_shell_dropped_after_a_failed_setup_lets_its_combinations_go(self):
        with XSession(wm=True, name="shell-keys-dropped") as xs:
            first = xs.start([FIXTURE, "--shortcut=F9", "--fail-setup"])
            first.wait_for_line(r"^SHORTCUT-REGISTERED F9$", 60)
            first.wait_for_line(r"^SHELL-GONE$")
            # The first process still runs with its display open: only its grabs must be gone.
            other = xs.start([FIXTURE, "--shortcut=F9"], name="fixture-2")
            other.wait_for_line(r"^READY$", 60)
            self.assertIn("SHORTCUT-REGISTERED F9", other.lines())
            xs.key("F9")
            other.wait_for_line(r"^SHORTCUT F9 Released$")
            self.assertIsNone(first.popen.poll())

    def test_a_registration_given_up_on_is_not_carried_out_later(self):
        with XSession(wm=True, name="shell-keys-stalled") as xs:
            first = xs.start([FIXTURE, "--stall-register"])
            first.wait_for_line(r"^LATE-SHORTCUT-FAILED ", 60)
            first.wait_for_line(r"^LOOP-TURNED$", 30)
            other = xs.start([FIXTURE, "--shortcut=F9"], name="fixture-2")
            other.wait_for_line(r"^READY$", 60)
            self.assertIn("SHORTCUT-REGISTERED F9", other.lines())


if __name__ == "__main__":
    unittest.main()
