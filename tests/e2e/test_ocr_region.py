"""Region OCR in the real program, as a user does it: text windows on the screen, the OCR hotkey,
a drag over the text on the overlay, then the clipboard and the result window.

- English, Chinese, mixed, a dark theme and a line of markup reach the clipboard as recognised
  text (close to what was drawn) and open the result window; the time from the mouse release to
  the text on the clipboard is printed (not asserted).
- Each engine choice: "native" answers without building the built-in engine, "glint" answers
  with the system OCR broken, "auto" falls back to the system OCR (with a warning in the log)
  when the built-in engine cannot be built, and nothing is delivered when no engine works.
- A region taller than 1800 rows (a monitor 2400 rows high) comes back in bands, every drawn
  line once and in order.

The model cache of each session is seeded from the pinned models, as scripts/setup does for the
user. The images are the screen-like set in bench/data/ocr and the engine's fixtures."""
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

from xsession import XSession, require_env, wait_for
from desk_support import APP_ID, start_qel
from ocr_support import (BENCH_SET, ENGINE_SET, MODEL_FILES, RESULT_TITLE, SENTINEL, TextWindow, error_rate,
                         inside, models_source, ocr_region, seed_models, truth_lines)

class OcrRegionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_env("QEL_BIN")
        for tool in ("display", "convert", "xclip"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"{tool} is missing")
        if not (models_source() / MODEL_FILES[1]).exists():
            raise unittest.SkipTest(f"no pinned models in {models_source()}")
        cls.markup = Path(os.environ.get("QEL_E2E_ARTIFACTS", "/tmp")) / "ocr-markup-line.png"
        subprocess.run(["convert", "-background", "white", "-fill", "#202020", "-font", "DejaVu-Sans",
                        "-pointsize", "18", "label:Tag <b>bold</b> & <i>it</i>", "-bordercolor", "white",
                        "-border", "10", str(cls.markup)], check=True)

    def test_lines_reach_the_clipboard_and_the_result_window(self):
        images = [
            (BENCH_SET / "line_en_15px.png", 0.02),
            (BENCH_SET / "line_zh_16px.png", 0.1),
            (ENGINE_SET / "line_mixed.png", 0.05),
            (BENCH_SET / "code_dark_14px.png", 0.05),
            (BENCH_SET / "paragraph_zh_15px.png", 0.05),
        ]
        with XSession(wm=True, tray=True, name="ocr-region") as xs:
            seed_models(xs)
            qel = start_qel(xs, recording=False)
            windows, y = [], 120
            for i, (image, _) in enumerate(images):
                windows.append(TextWindow(xs, image, 200, y, f"ocr-text-{i}"))
                y += windows[-1].h + 40
            markup = TextWindow(xs, self.markup, 1100, 120, "ocr-markup")
            time.sleep(1.0)

            light = (windows[0].x + 1, windows[0].y + 1)  # line_en_15px: white
            for win, (image, limit) in zip(windows, images):
                with self.subTest(image=image.name):
                    text, seconds = ocr_region(xs, qel, inside(win), probe=light)
                    print(f"{image.name}: {seconds * 1000:.0f} ms from release to clipboard: {text!r}",
                          file=sys.stderr)
                    want = "\n".join(truth_lines(image))
                    self.assertLessEqual(error_rate(text, want), limit, f"{text!r} is not {want!r}")
                    # A line that is a lone brace may be too small a box to keep.
                    self.assertIn(len(text.splitlines()), (len(truth_lines(image)), len(truth_lines(image)) - 1))
            wait_for(lambda: xs.find_windows(name=re.escape(RESULT_TITLE)), 20, what="the result window")

            text, _ = ocr_region(xs, qel, inside(markup))
            self.assertIn("<b>bold</b>", text)
            self.assertTrue(qel.proc.alive())
            self.assertNotIn("panic", "\n".join(qel.diag()))

    def test_each_engine_choice(self):
        image = BENCH_SET / "line_en_15px.png"
        want = truth_lines(image)[0]
        no_tessdata = {"TESSDATA_PREFIX": "/nonexistent-tessdata"}
        cases = [
            # preference, models usable, system OCR usable, text expected
            ("native", "none", True, True),
            ("glint", "seeded", False, True),
            ("auto", "broken", True, True),
            ("auto", "seeded", False, True),
            ("auto", "broken", False, False),
            ("glint", "broken", True, False),
        ]
        for preference, models, system_ocr, answers in cases:
            with self.subTest(preference=preference, models=models, system_ocr=system_ocr), \
                    XSession(wm=False, tray=True, monitors=1, width=1920,
                             name=f"ocr-engine-{preference}-{models}") as xs:
                cache = xs.home / ".config" / APP_ID / "ocr-models"
                if models == "seeded":
                    seed_models(xs)
                elif models == "broken":
                    cache.parent.mkdir(parents=True, exist_ok=True)
                    cache.write_text("not a folder")
                win = TextWindow(xs, image, 600, 300, "ocr-text")
                qel = start_qel(xs, settings={"ocr_engine": preference}, recording=False,
                                extra_env=None if system_ocr else no_tessdata)
                if answers:
                    text, _ = ocr_region(xs, qel, inside(win))
                    self.assertLessEqual(error_rate(text, want), 0.05, text)
                    wait_for(lambda: xs.find_windows(name=re.escape(RESULT_TITLE)), 20, what="the result window")
                else:
                    with self.assertRaises(Exception):
                        ocr_region(xs, qel, inside(win), timeout_s=12)
                    self.assertEqual(xs.clipboard_text(), SENTINEL, "something was delivered")
                    self.assertFalse(xs.find_windows(name=re.escape(RESULT_TITLE)))
                if preference == "native":
                    self.assertFalse(cache.exists(), "the native engine built the built-in one")
                fell_back = "GlintOCR unavailable, used native OCR" in qel.stderr()
                self.assertEqual(fell_back, preference == "auto" and models == "broken" and system_ocr)
                self.assertTrue(qel.proc.alive())

    def test_tall_region_in_bands_without_repeats(self):
        strip = ENGINE_SET / "strip_800x3600.png"
        tall = Path(os.environ.get("QEL_E2E_ARTIFACTS", "/tmp")) / "ocr-strip-2300.png"
        subprocess.run(["convert", str(strip), "-crop", "800x2300+0+0", "+repage", str(tall)], check=True)
        rows = [r.split("\t", 4) for r in strip.with_suffix(".tsv").read_text(encoding="utf-8").splitlines() if r]
        want = [r[4] for r in rows if int(r[1]) + int(r[3]) <= 2300]
        with XSession(wm=False, tray=True, monitors=1, width=1920, height=2400, name="ocr-tall") as xs:
            seed_models(xs)
            win = TextWindow(xs, tall, 600, 40, "ocr-tall-text")
            qel = start_qel(xs, settings={"ocr_engine": "glint"}, recording=False)
            text, seconds = ocr_region(xs, qel, inside(win, 0), monitor=(1920, 2400), timeout_s=120)
            print(f"800x2300 region: {seconds * 1000:.0f} ms from release to clipboard", file=sys.stderr)
            got = [line for line in text.splitlines() if line.strip()]
            self.assertEqual(len(got), len(want), f"{got!r}")
            for g, w in zip(got, want):
                self.assertLessEqual(error_rate(g, w), 0.1, f"{g!r} is not {w!r}")


if __name__ == "__main__":
    unittest.main()
