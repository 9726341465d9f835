"""The pages in the real program, reached the way a user reaches them, with a screenshot of each
in the artifacts folder (pages/):

    panel-<lang>[-nocjk].png  the panel, open at start and kept open; its Chinese and English
                              texts come out in real glyphs (compared with a run whose fonts lack
                              Chinese, where they come out as boxes)
    result-<lang>.png         the result window after Alt+O with a recognised text: titled in the
                              interface language, showing the text, its copy button copies it
    toast.png                 the toast pill after Alt+S, top centre of the primary monitor
    overlay.png               the region screenshot's overlay: covers the monitor with the frozen
                              image and hands back the dragged rectangle in image pixels

The result window and the pill are reached through the program's test stand-in of the capture
entry points (the test program behind QEL_RECORDING_BIN), which hands them a fixed text
(QEL_TEST_DELIVER_TEXT)."""
import os
import re
import struct
import subprocess
import time
import unittest
from pathlib import Path

from xsession import XSession, require_env, wait_for
from app_support import KEEP_OPEN_BUTTON, click_in, start_app, wait_for_panel, write_settings
from desk_support import start_qel

QEL = require_env("QEL_BIN")

# The five action names on the left of the panel (window coordinates), static once loaded.
ACTION_NAMES = (20, 110, 200, 310)  # x, y, width, height

# What "recognition" hands the result window: a line OCR can read back from the screenshot, and
# text that only survives the copy unchanged if the page got it whole.
RESULT_TEXT = "Invoice 2047 paid in full\n发票已付 ¥318 😀\n\ttabbed"
RESULT_LINE = "Invoice 2047 paid in full"

# The result window per interface language: its window title, and the tesseract language and a
# word of the page's own header (which the page translates itself) read back from the screenshot.
RESULT_PAGES = (
    ("zh-CN", "Kestrune QEL · 识别结果", "chi_sim", "识别结果"),
    ("en-US", "Kestrune QEL · Recognition result", "eng", "Recognition"),
)

# The result page's header line (window coordinates): logo, title, state, close.
RESULT_HEADER = (0, 0, 440, 44)

PILL_TITLE = "QEL"
PILL_TEXT = "Screenshot saved to clipboard"  # not the page's built-in text, so it must arrive
PILL_SIZE = (220, 40)
PILL_AT = ((1920 - PILL_SIZE[0]) // 2, 60)  # top centre of the primary (first) monitor

OVERLAY_TITLE = "Kestrune QEL · 区域选择"


def magick(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(list(args), capture_output=True, text=True, timeout=60)


def crop(src: Path, dst: Path, box: tuple[int, int, int, int]) -> Path:
    x, y, w, h = box
    r = magick("convert", str(src), "-crop", f"{w}x{h}+{x}+{y}", "+repage", str(dst))
    if r.returncode != 0:
        raise AssertionError(f"convert failed: {r.stderr}")
    return dst


def differing_pixels(a: Path, b: Path) -> int:
    r = magick("compare", "-metric", "AE", "-fuzz", "10%", str(a), str(b), "null:")
    return int(float(r.stderr.split()[0]))


def ocr(image: Path, lang: str) -> str:
    big = image.with_name(image.stem + "-x3.png")
    magick("convert", str(image), "-resize", "300%", str(big))
    r = subprocess.run(["tesseract", str(big), "stdout", "-l", lang, "--psm", "6"],
                       capture_output=True, text=True, timeout=60)
    return r.stdout


def ocr_words(text: str) -> str:
    """OCR output with its line breaks and runs of spaces made single spaces."""
    return " ".join(text.split())


def png_size(data: bytes) -> tuple[int, int]:
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", data[16:24])


class PagesSmokeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = Path(os.environ.get("QEL_E2E_ARTIFACTS") or os.getcwd()) / "pages"
        cls.out.mkdir(parents=True, exist_ok=True)

    def panel_capture(self, lang: str, without_cjk_fonts: bool) -> Path:
        """Starts qel with the panel in `lang`, keeps it open and returns a crop of it."""
        tag = f"{lang}{'-nocjk' if without_cjk_fonts else ''}"
        with XSession(wm=True, tray=True, name=f"pages-panel-{tag}") as xs:
            write_settings(xs, {"ui_language": lang})
            env = {}
            if without_cjk_fonts:
                conf = xs.scratch / "fonts-nocjk.conf"
                conf.write_text(
                    "<?xml version='1.0'?><!DOCTYPE fontconfig SYSTEM 'fonts.dtd'><fontconfig>"
                    "<dir>/usr/share/fonts/truetype/dejavu</dir>"
                    f"<cachedir>{xs.scratch / 'fc-cache'}</cachedir></fontconfig>")
                env["FONTCONFIG_FILE"] = str(conf)
            app, _ = start_app(xs, QEL, env)
            wid = wait_for_panel(xs)
            time.sleep(1.0)
            click_in(xs, wid, KEEP_OPEN_BUTTON)
            time.sleep(1.5)  # the settings load, the language pass and a repaint
            self.assertTrue(app.alive())
            x, y, w, h = xs.geometry(wid)
            root = xs.screenshot(f"pages/root-panel-{tag}.png")
            panel = crop(root, self.out / f"panel-{tag}.png", (x, y, w, h))
            return crop(panel, self.out / f"panel-{tag}-actions.png", ACTION_NAMES)

    def test_panel_glyphs_in_chinese_and_english(self):
        zh = self.panel_capture("zh-CN", without_cjk_fonts=False)
        zh_tofu = self.panel_capture("zh-CN", without_cjk_fonts=True)
        en = self.panel_capture("en-US", without_cjk_fonts=False)

        # Chinese names drawn with a CJK font differ clearly from the boxes drawn without one.
        self.assertGreater(differing_pixels(zh, zh_tofu), 1500,
                           "the zh-CN panel looks like the run without Chinese fonts")
        zh_text = ocr(zh, "chi_sim").replace(" ", "")
        for word in ("语音输入", "区域截图", "滚动截图"):
            self.assertIn(word, zh_text, f"{word!r} not read from the zh-CN panel: {zh_text!r}")
        en_text = ocr(en, "eng")
        for word in ("Voice input", "Region screenshot", "Scrolling OCR"):
            self.assertIn(word, en_text, f"{word!r} not read from the en-US panel: {en_text!r}")

    def test_result_window_per_interface_language(self):
        for lang, title, ocr_lang, header in RESULT_PAGES:
            with self.subTest(lang=lang), \
                    XSession(wm=True, tray=True, monitors=1, name=f"pages-result-{lang}") as xs:
                qel = start_qel(xs, settings={"ui_language": lang}, deliver_text=RESULT_TEXT)
                xs.key("alt+o")
                wid = wait_for(lambda: xs.find_windows(name=re.escape(title)), 30,
                               what=f"a result window titled {title!r}")[0]
                # Its copy button (after the text area) copies what the page was handed.
                x, y, w, h = xs.geometry(wid)
                time.sleep(1.0)
                xs.click(x + w // 2, y + h // 2)
                xs.key("Tab", "space")
                wait_for(lambda: xs.clipboard_text() == RESULT_TEXT, 15,
                         what="the result page's text on the clipboard")
                time.sleep(2.0)  # the button's "copied" label goes back
                root = xs.screenshot(f"pages/root-result-{lang}.png")
                page = crop(root, self.out / f"result-{lang}.png", xs.geometry(wid))
                shown = ocr_words(ocr(page, "eng"))
                self.assertIn(RESULT_LINE, shown, f"the text is not shown: {shown!r}")
                head = crop(page, self.out / f"result-{lang}-header.png", RESULT_HEADER)
                read = ocr_words(ocr(head, ocr_lang))
                if ocr_lang == "chi_sim":
                    read = read.replace(" ", "")
                self.assertIn(header, read, f"{header!r} not read from the {lang} header")
                self.assertEqual(qel.calls(), ["start_capture ocr"])
                self.assertTrue(qel.proc.alive())

    def test_toast_pill_after_a_screenshot(self):
        with XSession(wm=True, tray=True, name="pages-toast") as xs:  # two monitors, first primary
            qel = start_qel(xs, deliver_text=PILL_TEXT)

            def pill():
                # The tray icon's window carries the same title.
                return next((w for w in xs.find_windows(name=PILL_TITLE)
                             if xs.geometry(w)[2:] == PILL_SIZE), None)

            # The pill hides itself a moment after its text arrives; a shot counts when the pill
            # was still up after it and shows the new text. A missed pill is asked for again.
            shown, tries = None, 0
            while shown is None and tries < 4:
                tries += 1
                xs.key("alt+s")
                wid = wait_for(pill, 20, what="the toast pill")
                self.assertEqual(xs.geometry(wid)[:2], PILL_AT)
                while shown is None:
                    root = xs.screenshot("pages/root-toast.png")
                    if pill() is None:
                        break
                    shot = crop(root, self.out / "toast.png", (*PILL_AT, *PILL_SIZE))
                    if PILL_TEXT in ocr_words(ocr(shot, "eng")):
                        shown = shot
                wait_for(lambda: pill() is None, 20, what="the toast pill to hide itself")
            self.assertIsNotNone(shown, f"{PILL_TEXT!r} was not read from the pill")
            self.assertEqual(qel.calls(), ["start_capture screenshot"] * tries)
            self.assertTrue(qel.proc.alive())

    def test_overlay_selection_in_image_pixels(self):
        with XSession(wm=True, tray=True, name="pages-overlay") as xs:
            write_settings(xs, {"ui_language": "zh-CN"})
            app, _ = start_app(xs, QEL)
            wid = wait_for_panel(xs)
            time.sleep(1.0)
            click_in(xs, wid, KEEP_OPEN_BUTTON)
            time.sleep(0.5)
            xs.key("alt+s")

            def overlay():
                for w in xs.find_windows(name=OVERLAY_TITLE):
                    if xs.geometry(w) == (0, 0, 1920, 1080):
                        return w
                return None
            wait_for(overlay, 15, what="an overlay over the first monitor")
            time.sleep(1.0)
            xs.screenshot("pages/overlay.png")
            # The veil darkens the frozen screen.
            r, g, b = xs.pixel(1900, 1060)
            self.assertLess(r + g + b, 3 * 200, "the overlay should veil the frozen image")
            xs.drag(300, 300, 700, 500)
            data = wait_for(lambda: xs.clipboard_bytes("image/png"), 20,
                            what="the screenshot on the clipboard")
            (self.out / "overlay-selection.png").write_bytes(data)
            self.assertEqual(png_size(data), (400, 200))
            wait_for(lambda: overlay() is None, 10, what="the overlays to close")
            self.assertTrue(app.alive())

if __name__ == "__main__":
    unittest.main()
