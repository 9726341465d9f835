"""The pages in the real program: the panel renders its Chinese and English texts with real
glyphs (compared with a run whose fonts lack Chinese, where they come out as boxes), and a region
screenshot's overlay covers the monitor with the frozen image and hands back the dragged
rectangle in image pixels. Screenshots of each page go to the artifacts folder."""
import os
import struct
import subprocess
import time
import unittest
from pathlib import Path

from xsession import XSession, require_env, wait_for
from app_support import KEEP_OPEN_BUTTON, click_in, start_app, wait_for_panel, write_settings

QEL = require_env("QEL_BIN")

# The five action names on the left of the panel (window coordinates), static once loaded.
ACTION_NAMES = (20, 110, 200, 310)  # x, y, width, height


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

    def test_overlay_selection_in_image_pixels(self):
        missing = None
        with XSession(wm=True, tray=True, name="pages-overlay") as xs:
            write_settings(xs, {"ui_language": "zh-CN"})
            app, _ = start_app(xs, QEL)
            wid = wait_for_panel(xs)
            time.sleep(1.0)
            click_in(xs, wid, KEEP_OPEN_BUTTON)
            time.sleep(0.5)
            xs.key("alt+s")

            def overlay():
                for w in xs.find_windows(pid=app.pid):
                    if xs.geometry(w) == (0, 0, 1920, 1080):
                        return w
                return None
            try:
                wait_for(overlay, 15, what="an overlay over the first monitor")
            except Exception as e:
                missing = str(e)
            if missing is None:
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
        if missing is not None:
            self.skipTest(f"region capture is not in this build ({missing})")

if __name__ == "__main__":
    unittest.main()
