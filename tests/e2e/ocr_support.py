"""Helpers for the OCR end-to-end tests and the region latency benchmark: text windows on the
screen, the seeded model cache, a region OCR as a user does it (Alt+O, a drag on the overlay, the
clipboard), and a character error rate that ignores white space."""

from __future__ import annotations

import os
import re
import shutil
import time
from pathlib import Path

from xsession import XSession, wait_for
from desk_support import APP_ID

ROOT = Path(__file__).resolve().parents[2]
BENCH_SET = ROOT / "bench/data/ocr"
ENGINE_SET = ROOT / "ocr_engine/tests/data/ocr"
MODEL_FILES = ("ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt")
RESULT_TITLE = "Kestrune QEL · 识别结果"
SENTINEL = "clipboard before the region"


def models_source() -> Path:
    deps = os.environ.get("QEL_DEPS_DIR")
    return (Path(deps) if deps else ROOT / ".deps") / "models"


def seed_models(xs: XSession) -> Path:
    cache = xs.home / ".config" / APP_ID / "ocr-models"
    cache.mkdir(parents=True, exist_ok=True)
    for name in MODEL_FILES:
        shutil.copyfile(models_source() / name, cache / name)
    return cache


def truth_lines(image: Path) -> list[str]:
    return [row.split("\t", 4)[4] for row in image.with_suffix(".tsv").read_text(encoding="utf-8").splitlines()
            if row]


def squeeze(text: str) -> str:
    """White space does not count: the engines space CJK and small Latin text differently."""
    return re.sub(r"\s+", "", text)


def edit_distance(a: str, b: str) -> int:
    prev = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        cur = [i] + [0] * len(b)
        for j in range(1, len(b) + 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1]))
        prev = cur
    return prev[len(b)]


def error_rate(got: str, want: str) -> float:
    g, w = squeeze(got), squeeze(want)
    return edit_distance(g, w) / max(len(w), 1)


class TextWindow:
    """An image shown in a borderless window of its own (ImageMagick's display)."""

    def __init__(self, xs: XSession, image: Path, x: int, y: int, title: str):
        self.image = image
        self.proc = xs.start(["display", "-geometry", f"+{x}+{y}", "-borderwidth", "0", "-title", title,
                              str(image)], name=title)
        wid = wait_for(lambda: xs.find_windows(name=re.escape(title)), 20, what=f"the window {title}")[0]
        wait_for(lambda: xs.geometry(wid)[2] > 1, 10, what=f"{title} mapped")
        self.x, self.y, self.w, self.h = xs.geometry(wid)


def overlay_over_first_monitor(xs: XSession, pid: int, size: tuple[int, int]):
    # By title: the search by pid also answers the root window, as large as a lone monitor.
    for w in xs.find_windows(name="Kestrune QEL · .*", pid=pid):
        if xs.geometry(w) == (0, 0, *size):
            return w
    return None


def ocr_region(xs: XSession, qel, box: tuple[int, int, int, int], monitor=(1920, 1080),
               timeout_s: float = 60, probe: tuple[int, int] = None) -> tuple[str, float]:
    """Alt+O, a drag over `box` on the overlay, the new clipboard text and the seconds from the
    release to its arrival. `probe`: a light point of the screen that the overlay's veil darkens
    (the box's corner by default)."""
    holder = xs.set_clipboard_text(SENTINEL)
    wait_for(lambda: xs.clipboard_text() == SENTINEL, 10, what="the sentinel on the clipboard")
    x, y, w, h = box
    px, py = probe or (x, y)
    bright = sum(xs.pixel(px, py))
    xs.key("alt+o")
    wait_for(lambda: overlay_over_first_monitor(xs, qel.proc.pid, monitor), 30, what="the overlay")
    # The page is up once its veil darkens the frozen image.
    wait_for(lambda: sum(xs.pixel(px, py)) < bright - 60, 30, interval_s=0.2, what="the overlay's veil")
    time.sleep(0.3)
    xs.drag(x, y, x + w, y + h)
    released = time.monotonic()
    text = wait_for(lambda: (t := xs.clipboard_text()) not in (None, SENTINEL) and t, timeout_s, interval_s=0.01,
                    what="recognised text on the clipboard")
    seconds = time.monotonic() - released
    wait_for(lambda: overlay_over_first_monitor(xs, qel.proc.pid, monitor) is None, 10, what="the overlays to close")
    xs.stop(holder)
    return text, seconds


def inside(win: TextWindow, margin: int = 3) -> tuple[int, int, int, int]:
    return win.x + margin, win.y + margin, win.w - 2 * margin, win.h - 2 * margin


def unmap_result_windows(xs: XSession) -> None:
    """Takes result windows off the screen (they stay on top and would be part of the next
    capture)."""
    for wid in xs.find_windows(name=re.escape(RESULT_TITLE)):
        xs.xdotool("windowunmap", "--sync", str(wid))
