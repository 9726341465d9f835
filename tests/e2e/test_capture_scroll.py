"""Scrolling screenshot as a user takes it, under Xvfb with two monitors: the hotkey, a drag over
the fixture's page on the second monitor, and the long image on the clipboard equals the page's
rows pixel for pixel (a page that moves at once, one whose smooth scroll settles late, one with
a sticky header); the pointer goes back where the drag left it. A capture hotkey pressed while it
scrolls stops the session, under a window manager too, and the part stitched so far arrives.

The helpers here are shared with the other test_capture_scroll_* scripts."""
from __future__ import annotations

import re
import time
import unittest
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from xsession import XSession, require_env, wait_for
from desk_support import Qel, start_qel

PAGE_BIN = require_env("QEL_SCROLL_PAGE")
OVERLAY_TITLE = "Kestrune QEL · 区域选择"
SECOND_MONITOR_X = 1920


@dataclass
class Page:
    """The fixture's window: its viewport on the root window and the page it shows."""
    proc: object
    x: int
    y: int
    w: int
    h: int
    width: int
    height: int
    rgb: bytes
    header_rows: int = 0
    header_rgb: bytes = b""

    def rows(self, left: int, top: int, width: int, count: int) -> bytes:
        """Page rows top..top+count, columns left..left+width (page pixels), as RGB; the
        viewport's first header_rows rows show the sticky header instead."""
        out = bytearray()
        for r in range(top, top + count):
            src, row = (self.header_rgb, r) if r < self.header_rows else (self.rgb, r)
            start = (row * self.width + left) * 3
            out += src[start:start + width * 3]
        return bytes(out)

    def max_offset(self) -> int:
        return max(0, self.height - self.h)


def start_page(xs: XSession, *args: str, x: int = SECOND_MONITOR_X + 100, y: int = 120,
               name: str = "page") -> Page:
    dump = xs.scratch / f"{name}-dump"
    dump.mkdir(exist_ok=True)
    proc = xs.start([PAGE_BIN, "--dump", str(dump), "--x", str(x), "--y", str(y), *args], name=name)
    size = proc.wait_for_line(r"^page (\d+) (\d+)$")
    view = proc.wait_for_line(r"^viewport (-?\d+) (-?\d+) (\d+) (\d+)$")
    width, height = int(size.group(1)), int(size.group(2))
    header = [m for m in (re.match(r"^header (\d+) (\d+)$", line) for line in proc.lines()) if m]
    time.sleep(0.5)  # the window manager may still move it: take the last report
    view = [m for m in (re.match(r"^viewport (-?\d+) (-?\d+) (\d+) (\d+)$", line)
                        for line in proc.lines()) if m][-1]
    page = Page(proc, *map(int, view.groups()), width, height, (dump / "page.rgb").read_bytes())
    if header:
        page.header_rows = int(header[0].group(2))
        page.header_rgb = (dump / "header.rgb").read_bytes()
    return page


def select(xs: XSession, chord: str, x0: int, y0: int, x1: int, y1: int) -> None:
    """The capture hotkey, then a drag on the overlay of the monitor under (x0, y0). The
    clipboard holds text until the session delivers."""
    xs.set_clipboard_text("before the scrolling capture")
    wait_for(lambda: xs.clipboard_text() == "before the scrolling capture", 10,
             what="the clipboard to hold the marker text")
    xs.key(chord)

    def covering():
        ids = xs.find_windows(name=OVERLAY_TITLE)
        return len(ids) == 2 and all(xs.geometry(i)[2] >= 1000 for i in ids)

    wait_for(covering, 20, what="an overlay covering each monitor")
    # The page listens before its window shows: one drag, soon after, is enough.
    time.sleep(0.2)
    xs.drag(x0, y0, x1, y1, settle_s=0.2)
    wait_for(lambda: not xs.find_windows(name=OVERLAY_TITLE), 10, what="the overlays to close")


def finish_line(qel: Qel, count: int = 1, timeout_s: float = 90) -> dict:
    """The session's closing diagnostics line, as its fields."""
    def probe():
        lines = [m for m in qel.diag("scroll") if m.startswith("finish ")]
        return lines[count - 1] if len(lines) >= count else None
    line = wait_for(probe, timeout_s, what="the scrolling capture to finish")
    return dict(field.split("=", 1) for field in line.split()[1:])


def clipboard_image(xs: XSession, timeout_s: float = 15) -> tuple[int, int, bytes]:
    """The clipboard's PNG as (width, height, RGB bytes), once the clipboard holds one."""
    png = wait_for(lambda: "image/png" in xs.clipboard_targets() and xs.clipboard_bytes("image/png"),
                   timeout_s, what="an image on the clipboard")
    path = xs.scratch / "clipboard.png"
    path.write_bytes(png)
    size = xs.run(["identify", "-format", "%w %h", str(path)]).stdout.decode().split()
    rgb = xs.run(["convert", f"png:{path}", "-depth", "8", "rgb:-"], timeout_s=30).stdout
    return int(size[0]), int(size[1]), rgb


def pointer(xs: XSession) -> tuple[int, int]:
    out = xs.xdotool("getmouselocation")
    m = re.search(r"x:(-?\d+) y:(-?\d+)", out)
    return int(m.group(1)), int(m.group(2))


def first_bad_row(got: bytes, want: bytes, width: int) -> Optional[int]:
    stride = width * 3
    for r in range(min(len(got), len(want)) // stride):
        if got[r * stride:(r + 1) * stride] != want[r * stride:(r + 1) * stride]:
            return r
    return None if len(got) == len(want) else min(len(got), len(want)) // stride


class ScrollScreenshotTest(unittest.TestCase):
    def assert_page_rows(self, page: Page, image: tuple[int, int, bytes], left: int, top: int):
        w, h, rgb = image
        bad = first_bad_row(rgb, page.rows(left, top, w, h), w)
        self.assertIsNone(bad, f"row {bad} of the {w}x{h} image differs from the page")

    def test_the_long_image_is_the_page_pixel_for_pixel(self):
        modes = [
            ("moves at once", ["--mode", "scroll"], 0),
            # The first grab after a step sees the page still moving; it settles polls later.
            ("smooth, settles late", ["--mode", "smooth", "--smooth-ms", "400"], 0),
            # Still moving after every settle poll: frames go in unsettled, and the page's last
            # rows may come within the stitcher's no-movement band (3 rows) of the last frame.
            ("smooth, never settled", ["--mode", "smooth", "--smooth-ms", "900"], 3),
            ("sticky header", ["--mode", "header", "--header-px", "64"], 0),
        ]
        with XSession(wm=False, tray=True, monitors=2, name="scroll-pixels") as xs:
            qel = start_qel(xs, recording=False)
            for i, (name, args, rows_missing) in enumerate(modes):
                with self.subTest(name):
                    page = start_page(xs, "--lines", "60", *args, name=f"page{i}")
                    x0, y0 = page.x + 10, page.y + 8
                    x1, y1 = page.x + page.w - 10, page.y + page.h - 12
                    select(xs, "alt+shift+s", x0, y0, x1, y1)
                    fields = finish_line(qel, i + 1)
                    self.assertEqual(fields["cancelled"], "false")
                    self.assertEqual(fields["uncertain_stopped"], "false")
                    image = clipboard_image(xs)
                    w, h, _ = image
                    self.assertEqual(w, x1 - x0)
                    # Down to the page's end: the region's height plus everything scrolled.
                    full = (y1 - y0) + page.max_offset()
                    self.assertLessEqual(h, full)
                    self.assertGreaterEqual(h, full - rows_missing)
                    self.assert_page_rows(page, image, x0 - page.x, y0 - page.y)
                    self.assertEqual(pointer(xs), (x1, y1), "the pointer is back")
                    xs.stop(page.proc)
            self.assertTrue(qel.proc.alive())

    def test_a_capture_hotkey_stops_the_session_and_delivers_what_was_stitched(self):
        # Under a window manager: the page's window is decorated and placed by it.
        with XSession(wm=True, tray=True, monitors=2, name="scroll-stop") as xs:
            qel = start_qel(xs, recording=False)
            page = start_page(xs, "--lines", "400", "--px-per-notch", "30")
            x0, y0 = page.x + 20, page.y + 20
            x1, y1 = page.x + page.w - 20, page.y + page.h - 20
            select(xs, "alt+shift+s", x0, y0, x1, y1)
            wait_for(lambda: sum(m.startswith("advance ") for m in qel.diag("scroll")) >= 3, 30,
                     what="three scroll steps")
            xs.key("alt+s")
            fields = finish_line(qel)
            self.assertEqual(fields["cancelled"], "true")
            scrolled = int(fields["scrolled"])
            image = clipboard_image(xs)
            w, h, _ = image
            self.assertEqual((w, h), (x1 - x0, (y1 - y0) + scrolled))
            self.assertLess(h, (y1 - y0) + page.max_offset(), "stopped before the page's end")
            self.assert_page_rows(page, image, x0 - page.x, y0 - page.y)
            self.assertEqual(pointer(xs), (x1, y1))
            # The stop did not open a capture; the next press does.
            time.sleep(0.5)
            self.assertEqual(xs.find_windows(name=OVERLAY_TITLE), [])
            xs.key("alt+s")
            wait_for(lambda: len(xs.find_windows(name=OVERLAY_TITLE)) == 2, 20,
                     what="the overlays of a new capture")
            xs.key("Escape")
            self.assertTrue(qel.proc.alive())


if __name__ == "__main__":
    unittest.main()
