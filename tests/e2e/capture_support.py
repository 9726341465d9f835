"""Helpers for the screen-capture end-to-end tests: the known pixels on screen (the
capture-pattern fixture), the overlay windows, PNG images read back as RGBA, and words found on
screen by tesseract (to click a page's buttons by their captions)."""
from __future__ import annotations

import subprocess
import time
from pathlib import Path
from typing import Optional

from xsession import MONITOR_HEIGHT, MONITOR_WIDTH, XSession, require_env, wait_for

PATTERN = require_env("QEL_CAPTURE_PATTERN")

# The mask over the frozen image (the overlay page's veil): #020617 at alpha 0x73.
VEIL_RGB = (0x02, 0x06, 0x17)
VEIL_ALPHA = 0x73 / 255

MONITORS = [(i * MONITOR_WIDTH, 0, MONITOR_WIDTH, MONITOR_HEIGHT) for i in range(2)]


def pattern_pixel(x: int, y: int) -> tuple[int, int, int]:
    """The colour the capture-pattern fixture gives the root window at (x, y)."""
    return x & 255, y & 255, ((x >> 8) * 16 + (y >> 8)) & 255


def veiled(rgb: tuple[int, int, int]) -> tuple[int, int, int]:
    return tuple(round(c * (1 - VEIL_ALPHA) + v * VEIL_ALPHA) for c, v in zip(rgb, VEIL_RGB))


def show_pattern(xs: XSession, picture: Optional[Path] = None):
    """Known pixels on the whole screen; `picture`: raw RGBA of the screen's size instead."""
    argv = [PATTERN] + ([str(picture)] if picture else [])
    proc = xs.start(argv, name="pattern")
    wait_for(lambda: "ready" in proc.stdout(), 30, what="the pattern on the root window")
    return proc


def use_pictures_folder(xs: XSession) -> Path:
    """The session user's XDG Pictures folder ($HOME/Pictures), made known to GLib."""
    pictures = xs.home / "Pictures"
    pictures.mkdir(exist_ok=True)
    dirs = xs.home / ".config" / "user-dirs.dirs"
    dirs.parent.mkdir(parents=True, exist_ok=True)
    dirs.write_text('XDG_PICTURES_DIR="$HOME/Pictures"\n')
    return pictures


def overlay_windows(xs: XSession, title: str) -> list[tuple[int, tuple[int, int, int, int]]]:
    out = []
    for wid in xs.find_windows(name=title):
        try:
            out.append((wid, xs.geometry(wid)))
        except Exception:
            pass  # gone meanwhile
    return sorted(out, key=lambda w: w[1])


def wait_overlays_on_monitors(xs: XSession, title: str, timeout_s: float = 30):
    """Both overlays, each covering its monitor exactly; [(wid, geometry)] in monitor order."""
    def covering():
        found = overlay_windows(xs, title)
        return found if [g for _, g in found] == MONITORS else None
    return wait_for(covering, timeout_s, interval_s=0.05, what="one overlay over each monitor")


def wait_no_overlays(xs: XSession, title: str, timeout_s: float = 15) -> None:
    wait_for(lambda: not overlay_windows(xs, title), timeout_s, interval_s=0.05,
             what="the overlays to close")


def png_rgba(data: bytes) -> tuple[int, int, bytes]:
    """(width, height, RGBA bytes) of a PNG."""
    size = subprocess.run(["identify", "-format", "%w %h", "png:-"], input=data,
                          capture_output=True, timeout=60, check=True).stdout.split()
    raw = subprocess.run(["convert", "png:-", "-depth", "8", "rgba:-"], input=data,
                         capture_output=True, timeout=60, check=True).stdout
    return int(size[0]), int(size[1]), raw


def pattern_mismatches(raw: bytes, width: int, height: int, x0: int, y0: int) -> int:
    """Pixels of `raw` (RGBA, width x height) that differ from the pattern at (x0, y0) on."""
    wrong = 0
    for y in range(height):
        row = raw[y * width * 4:(y + 1) * width * 4]
        for x in range(width):
            r, g, b, a = row[x * 4:x * 4 + 4]
            if (r, g, b) != pattern_pixel(x0 + x, y0 + y) or a != 255:
                wrong += 1
    return wrong


def words_on_screen(xs: XSession, box: tuple[int, int, int, int], name: str,
                    lang: str = "eng") -> list[tuple[str, int, int, int, int]]:
    """The words tesseract reads in `box` of the screen: (text, x, y, w, h) in root pixels."""
    x, y, w, h = box
    root = xs.screenshot(f"capture/{name}-root.png")
    crop = root.with_name(f"{name}.png")
    big = root.with_name(f"{name}-x2.png")
    subprocess.run(["convert", str(root), "-crop", f"{w}x{h}+{x}+{y}", "+repage", str(crop)],
                   check=True, timeout=60)
    subprocess.run(["convert", str(crop), "-resize", "200%", str(big)], check=True, timeout=60)
    tsv = subprocess.run(["tesseract", str(big), "stdout", "-l", lang, "--psm", "11", "tsv"],
                         capture_output=True, text=True, timeout=120).stdout
    out = []
    for line in tsv.splitlines()[1:]:
        f = line.split("\t")
        if len(f) == 12 and f[11].strip():
            left, top, width, height = (int(v) // 2 for v in f[6:10])
            out.append((f[11].strip(), x + left, y + top, width, height))
    return out


def line_on_screen(xs: XSession, box: tuple[int, int, int, int], name: str) -> str:
    """The one line of text tesseract reads in `box` of the screen (small print: enlarged)."""
    x, y, w, h = box
    root = xs.screenshot(f"capture/{name}-root.png")
    big = root.with_name(f"{name}-x3.png")
    subprocess.run(["convert", str(root), "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-resize", "300%",
                    str(big)], check=True, timeout=60)
    return subprocess.run(["tesseract", str(big), "stdout", "-l", "eng", "--psm", "7"],
                          capture_output=True, text=True, timeout=120).stdout.strip()


def find_word(words, text: str) -> Optional[tuple[int, int]]:
    """Centre of the first word that begins with `text` (case-insensitive)."""
    for word, x, y, w, h in words:
        if word.lower().startswith(text.lower()):
            return x + w // 2, y + h // 2
    return None


def click_word(xs: XSession, box, text: str, name: str, timeout_s: float = 20) -> None:
    """Clicks the word `text` read in `box` (read again until it shows)."""
    def locate():
        return find_word(words_on_screen(xs, box, name), text)
    point = wait_for(locate, timeout_s, interval_s=0.5, what=f"the word {text!r} on screen")
    xs.click(*point)


def settle(seconds: float = 0.3) -> None:
    time.sleep(seconds)
