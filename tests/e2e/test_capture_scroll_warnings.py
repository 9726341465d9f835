"""What the user is told when a scrolling screenshot cannot stitch the whole page, read from the
panel's toast (tesseract) with the panel kept open: a page that does not scroll is taken as a
plain region, a page whose content starts changing keeps the rows stitched before, and a page
longer than the stitcher's limit stops at the limit. Each time the image on the clipboard is
the page's rows pixel for pixel, as far as it goes."""
import time
import unittest

from xsession import XSession, require_env, wait_for
from app_support import KEEP_OPEN_BUTTON, click_in, start_app, wait_for_panel, write_settings
from desk_support import Qel
import test_capture_scroll as scroll

QEL = require_env("QEL_BIN")
MAX_ROWS = 12000


def panel_toast(xs: XSession, panel: int, name: str) -> list[str]:
    """The panel's in-page toast (a dark bar near its bottom) as tesseract reads it, white
    space removed: one reading for each of a few scales and page modes, since the recogniser
    misreads a character or two of this small text now and then."""
    x, y, w, h = xs.geometry(panel)
    top = y + h - 160
    rgb = xs.run(["import", "-window", "root", "-crop", f"{w}x160+{x}+{top}", "-depth", "8", "rgb:-"],
                 timeout_s=20).stdout
    rows = []
    for r in range(160):
        row = rgb[r * w * 3:(r + 1) * w * 3]
        n = sum(1 for i in range(0, len(row), 3) if row[i] + row[i + 1] + row[i + 2] < 240)
        if n > w // 2:
            rows.append(r)
    if not rows:
        return []
    shot = xs.scratch / f"{name}-toast.png"
    xs.run(["import", "-window", "root", "-crop",
            f"{w - 24}x{rows[-1] - rows[0] + 1}+{x + 12}+{top + rows[0]}", str(shot)])
    reads = []
    for scale in ("300%", "400%"):
        big = xs.scratch / f"{name}-toast-{scale[:-1]}.png"
        xs.run(["convert", str(shot), "-scale", scale, str(big)])
        for psm in ("6", "7"):
            out = xs.run(["tesseract", str(big), "-", "-l", "chi_sim", "--psm", psm],
                         check=False).stdout
            reads.append("".join(out.decode(errors="replace").split()))
    return reads


def likeness(read: str, message: str) -> float:
    """How much of `message` the recogniser got, in order (longest common subsequence over the
    message's length): a misread character or two leaves it near 1, another message near 0."""
    prev = [0] * (len(message) + 1)
    for a in read:
        cur = [0]
        for j, b in enumerate(message):
            cur.append(prev[j] + 1 if a == b else max(prev[j + 1], cur[j]))
        prev = cur
    return prev[-1] / max(len(message), 1)


class ScrollWarningsTest(unittest.TestCase):
    def test_each_page_that_cannot_be_stitched_whole_says_why(self):
        cases = [
            # name, fixture arguments, the warning, rows of the image (None: any)
            ("static page", ["--mode", "static"], "没有检测到页面滚动，已按普通区域处理", "region"),
            ("content starts changing",
             ["--mode", "animated", "--animate-after-px", "200", "--lines", "120"],
             "页面内容重复或仍在变化，无法可靠拼接，已保留可信部分", None),
            ("longer than the limit", ["--lines", "400", "--px-per-notch", "120"],
             "已达到滚动截图最大高度，提前停止", None),
        ]
        with XSession(wm=False, tray=True, monitors=2, name="scroll-warnings") as xs:
            write_settings(xs, {"show_panel_on_start": True})
            proc, diag = start_app(xs, QEL)
            qel = Qel(xs, proc, diag.parent)
            panel = wait_for_panel(xs)
            time.sleep(1.5)
            click_in(xs, panel, KEEP_OPEN_BUTTON)
            for i, (name, args, warning, rows) in enumerate(cases):
                with self.subTest(name):
                    page = scroll.start_page(xs, *args, name=f"page{i}")
                    x0, y0 = page.x + 10, page.y + 10
                    x1, y1 = page.x + page.w - 10, page.y + page.h - 10
                    time.sleep(5.5)  # the previous toast has gone
                    scroll.select(xs, "alt+shift+s", x0, y0, x1, y1)
                    fields = scroll.finish_line(qel, i + 1, timeout_s=120)
                    image = scroll.clipboard_image(xs, timeout_s=30)
                    time.sleep(0.3)
                    reads = panel_toast(xs, panel, f"case{i}")
                    best = max((likeness(r, warning) for r in reads), default=0.0)
                    others = max((likeness(r, c[2]) for r in reads for c in cases if c[2] != warning),
                                 default=0.0)
                    self.assertGreaterEqual(best, 0.75, f"{name}: the toast read {reads!r}")
                    self.assertGreater(best, others, f"{name}: another warning? {reads!r}")
                    w, h, rgb = image
                    self.assertEqual(w, x1 - x0)
                    if rows == "region":
                        self.assertEqual(h, y1 - y0)
                        self.assertEqual(fields["scrolled"], "0")
                    self.assertLessEqual(h, MAX_ROWS)
                    self.assertLess(h, (y1 - y0) + page.max_offset(), "not the whole page")
                    bad = scroll.first_bad_row(rgb, page.rows(x0 - page.x, y0 - page.y, w, h), w)
                    self.assertIsNone(bad, f"{name}: row {bad} differs from the page")
                    if name == "content starts changing":
                        self.assertEqual(fields["uncertain_stopped"], "true")
                        self.assertGreater(h, y1 - y0, "the rows before the change are kept")
                    if name == "longer than the limit":
                        self.assertGreater(h, MAX_ROWS - 2 * 240)
                    xs.stop(page.proc)
            self.assertTrue(proc.alive())


if __name__ == "__main__":
    unittest.main()
