"""Scrolling OCR as a user takes it: the hotkey, a drag over a page of numbered text lines four
screens long, and the whole page's text reaches the clipboard and the result window: every line
once, in the page's order, with its words. The built-in engine reads it, its model cache seeded
from the pinned models as the set-up does for the user."""
import os
import re
import shutil
import unittest
from pathlib import Path

from xsession import XSession, wait_for
from desk_support import APP_ID, start_qel
import test_capture_scroll as scroll

ROOT = Path(__file__).resolve().parents[2]
MODEL_FILES = ("ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt")
RESULT_TITLE = "Kestrune QEL · 识别结果"

LINES = 110
WORDS = [
    "amber", "basil", "cedar", "delta", "ember", "fjord", "garnet", "harbor", "indigo",
    "jasper", "kettle", "lumen", "maple", "nectar", "onyx", "pepper", "quartz", "raven",
    "saffron", "timber", "umber", "velvet", "willow", "xenon", "yarrow", "zephyr", "acorn",
    "bramble", "cobalt", "dune", "falcon", "glacier", "hazel", "ivory", "juniper", "kelp",
]


def seed_models(xs: XSession) -> None:
    deps = os.environ.get("QEL_DEPS_DIR")
    source = (Path(deps) if deps else ROOT / ".deps") / "models"
    cache = xs.home / ".config" / APP_ID / "ocr-models"
    cache.mkdir(parents=True, exist_ok=True)
    for name in MODEL_FILES:
        shutil.copyfile(source / name, cache / name)


def mix(a: int, b: int) -> int:
    """The fixture's hash (scroll_page.cpp), for the words of each line."""
    m = 0xFFFFFFFF
    h = ((a * 0x9E3779B1) & m) ^ (((b + 0x7F4A7C15) & m) * 0x85EBCA77 & m)
    h ^= h >> 15
    h = (h * 0x2C1B3C6D) & m
    h ^= h >> 12
    return h


def line_words(i: int) -> list[str]:
    return [WORDS[mix(i, w) % len(WORDS)] for w in range(4)]


class ScrollOcrTest(unittest.TestCase):
    def test_the_whole_page_is_read_once_and_in_order(self):
        with XSession(wm=False, tray=True, monitors=2, name="scroll-ocr") as xs:
            seed_models(xs)
            qel = start_qel(xs, settings={"ocr_engine": "glint"}, recording=False)
            page = scroll.start_page(xs, "--lines", str(LINES), "--texture", "none")
            x0, y0 = page.x + 4, page.y + 2
            x1, y1 = page.x + page.w - 4, page.y + page.h - 2
            scroll.select(xs, "alt+shift+o", x0, y0, x1, y1)
            fields = scroll.finish_line(qel)
            self.assertEqual(int(fields["scrolled"]), page.max_offset())
            text = wait_for(lambda: (t := xs.clipboard_text()) and t.startswith("Line") and t, 120,
                            what="the recognised text on the clipboard")
            xs.wait_for_window(name=RESULT_TITLE, timeout_s=20)

            numbers, wrong_words = [], []
            for line in text.splitlines():
                m = re.match(r"^Line\s*(\d+)\s*[:：]?\s*(.*)$", line.strip())
                self.assertIsNotNone(m, f"not a line of the page: {line!r}")
                n = int(m.group(1))
                numbers.append(n)
                if m.group(2).split() != line_words(n - 1):
                    wrong_words.append(line)
            self.assertEqual(numbers, list(range(1, LINES + 1)), "each line once, in order")
            self.assertLessEqual(len(wrong_words), 2, f"misread: {wrong_words}")
            self.assertTrue(qel.proc.alive())


if __name__ == "__main__":
    unittest.main()
