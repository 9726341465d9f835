"""Helpers for the application's end-to-end tests: start `qel` in a session with a private
diagnostics folder and find its panel window (the tray icon's window carries the same title)."""
from __future__ import annotations

import json
import time
from pathlib import Path
from typing import Optional

from xsession import XSession, wait_for

APP_ID = "io.kestrune.qel"
PANEL_TITLE = "Kestrune QEL"
PANEL_SIZE = (420, 660)

# Points in the panel (window-relative), from its fixed 420x660 layout.
KEEP_OPEN_BUTTON = (355, 575)      # the countdown banner's "keep open"
SAVE_BUTTON_SCROLLED = (210, 614)  # "Save", with the page scrolled to its end
AUTOSTART_BOX_SCROLLED = (33, 578)  # "start at logon", with the page scrolled to its end


def config_dir(xs: XSession) -> Path:
    return xs.home / ".config" / APP_ID


def write_settings(xs: XSession, record: dict) -> Path:
    folder = config_dir(xs)
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "settings.json"
    path.write_text(json.dumps(record))
    return path


def start_app(xs: XSession, qel: str, extra_env: Optional[dict] = None):
    diag = xs.scratch / "diag"
    diag.mkdir(exist_ok=True)
    env = {"QEL_DIAG_DIR": str(diag)}
    env.update(extra_env or {})
    return xs.start([qel], env=env, name="qel"), diag / "diagnostics.log"


def panel_window(xs: XSession, pid: Optional[int] = None) -> Optional[int]:
    for wid in xs.find_windows(name=PANEL_TITLE, pid=pid):
        if xs.geometry(wid)[2:] == PANEL_SIZE:
            return wid
    return None


def wait_for_panel(xs: XSession, timeout_s: float = 60) -> int:
    return wait_for(lambda: panel_window(xs), timeout_s, what="the panel window")


def wait_panel_hidden(xs: XSession, timeout_s: float = 30) -> None:
    wait_for(lambda: panel_window(xs) is None, timeout_s, what="the panel to hide")


def click_in(xs: XSession, wid: int, point: tuple[int, int]) -> None:
    x, y, _, _ = xs.geometry(wid)
    xs.click(x + point[0], y + point[1])


def scroll_to_end(xs: XSession, wid: int) -> None:
    x, y, w, h = xs.geometry(wid)
    xs.move(x + w // 2, y + h // 2)
    for _ in range(20):
        xs.xdotool("click", "5")
        time.sleep(0.03)
    time.sleep(0.5)


def wait_for_no_toast(xs: XSession, wid: int, timeout_s: float = 30) -> None:
    """Waits until the panel's dark in-page toast (bottom of the window) has gone."""
    x, y, w, h = xs.geometry(wid)

    def light():
        return sum(xs.pixel(x + w // 2, y + h - 22)) > 600
    wait_for(light, timeout_s, interval_s=0.3, what="the panel's toast to go")


def diag_lines(path: Path) -> list[str]:
    try:
        return path.read_text().splitlines()
    except FileNotFoundError:
        return []


def wait_for_diag(path: Path, text: str, timeout_s: float = 30) -> str:
    return wait_for(lambda: next((l for l in diag_lines(path) if text in l), None), timeout_s,
                    what=f"the diagnostics line {text!r}")
