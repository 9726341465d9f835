"""Helpers for the desktop-services end-to-end tests: start qel (by default the test program that
records what reaches the capture and dictation entry points instead of carrying it out), read its
diagnostics lines."""

from __future__ import annotations

import json
import re
import time
from pathlib import Path
from typing import Optional

from xsession import XSession, Proc, require_env, wait_for

APP_ID = "io.kestrune.qel"
DIAG_LINE = re.compile(r"^\+ *\d+ms (\S+) +(.*)$")


class Qel:
    def __init__(self, xs: XSession, proc: Proc, diag_dir: Path):
        self.xs, self.proc, self.diag_dir = xs, proc, diag_dir

    def diag(self, tag: Optional[str] = None) -> list[str]:
        path = self.diag_dir / "diagnostics.log"
        if not path.exists():
            return []
        out = []
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            m = DIAG_LINE.match(line)
            if m and (tag is None or m.group(1) == tag):
                out.append(m.group(2))
        return out

    def calls(self) -> list[str]:
        """What reached the capture and dictation entry points, in order."""
        return [m for m in self.diag("test")
                if m.startswith("start_capture ") or m.startswith("toggle_dictation ")]

    def wait_diag(self, tag: str, message: str, timeout_s: float = 15.0, count: int = 1):
        return wait_for(lambda: self.diag(tag).count(message) >= count or None, timeout_s,
                        what=f"diagnostics line [{tag}] {message!r} x{count}")

    def wait_calls(self, n: int, timeout_s: float = 15.0) -> list[str]:
        wait_for(lambda: len(self.calls()) >= n, timeout_s, what=f"{n} recorded calls")
        return self.calls()

    def stderr(self) -> str:
        return self.proc.stderr()


def start_qel(xs: XSession, settings: Optional[dict] = None, deliver_text: Optional[str] = None,
              name: str = "qel", home: Optional[Path] = None, recording: bool = True,
              extra_env: Optional[dict] = None) -> Qel:
    """recording: the test program whose actions are written as [test] lines (and deliver
    `deliver_text`); otherwise the real qel."""
    qel_bin = require_env("QEL_RECORDING_BIN" if recording else "QEL_BIN")
    env = {"QEL_LOG": "warn"}
    env.update(extra_env or {})
    if home is not None:
        env["HOME"] = str(home)
        env["XDG_CONFIG_HOME"] = str(home / ".config")
        env["XDG_DATA_HOME"] = str(home / ".local/share")
    config_home = Path(env.get("XDG_CONFIG_HOME") or xs.env()["XDG_CONFIG_HOME"])
    cfg = config_home / APP_ID
    cfg.mkdir(parents=True, exist_ok=True)
    merged = {"show_panel_on_start": False}
    merged.update(settings or {})
    (cfg / "settings.json").write_text(json.dumps(merged, ensure_ascii=False), encoding="utf-8")
    diag_dir = xs.scratch / f"diag-{name}"
    diag_dir.mkdir(exist_ok=True)
    env["QEL_DIAG_DIR"] = str(diag_dir)
    if deliver_text is not None:
        env["QEL_TEST_DELIVER_TEXT"] = deliver_text
    proc = xs.start([qel_bin], env=env, name=name)
    qel = Qel(xs, proc, diag_dir)
    qel.wait_diag("diag", "=== session start ===", timeout_s=30)
    # Tray, hotkeys and the mouse listener follow the session line within the same setup step.
    time.sleep(1.0)
    return qel
