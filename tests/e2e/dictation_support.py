"""Helpers for the dictation end-to-end tests: a private PulseAudio with a virtual microphone
(a null sink whose monitor is remapped into the default source) fed with espeak-ng speech through
paplay, and the loopback transcription fake."""
from __future__ import annotations

import os
import subprocess
import sys
import time
import wave
from pathlib import Path
from typing import Optional

from xsession import HarnessError, XSession, wait_for

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))
from transcription_fake import TranscriptionFake  # noqa: E402,F401

INDICATOR_TITLE = "QEL dictation"
INDICATOR_SIZE = (100, 34)

PULSE_SCRIPT = """.fail
load-module module-native-protocol-unix auth-anonymous=1 socket={dir}/native
load-module module-null-sink sink_name=vspk rate=48000 channels=2 sink_properties=device.description=VirtualSpeaker
load-module module-remap-source source_name=vmic master=vspk.monitor source_properties=device.description=VirtualMic
load-module module-null-source source_name=vsilence rate=48000 channels=2
load-module module-loopback source=vsilence sink=vspk latency_msec=10 source_dont_move=true sink_dont_move=true
set-default-sink vspk
set-default-source vmic
"""


class VirtualMic:
    """A private PulseAudio daemon whose default source hears what `say` plays."""

    def __init__(self, xs: XSession):
        self.xs = xs
        self.dir = xs.scratch / "pulse"
        self.dir.mkdir(mode=0o700)
        (self.dir / "vmic.pa").write_text(PULSE_SCRIPT.format(dir=self.dir))
        (self.dir / "client.conf").write_text("autospawn = no\n")
        daemon_env = {"HOME": str(self.dir), "XDG_RUNTIME_DIR": str(self.dir),
                      "PULSE_RUNTIME_PATH": str(self.dir), "PULSE_STATE_PATH": str(self.dir / "state"),
                      "XDG_CONFIG_HOME": str(self.dir / "config")}
        self.proc = xs.start(["pulseaudio", "-n", "-F", str(self.dir / "vmic.pa"), "--daemonize=no",
                              "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
                              f"--log-target=file:{self.dir / 'pulse.log'}", "--log-level=info"],
                             env=daemon_env, name="pulseaudio", with_display=False)
        wait_for(lambda: self._pactl("get-default-source") == "vmic", 20, interval_s=0.1,
                 what="the PulseAudio daemon")
        # The null sink renders its first ~2 s in one block: wait until a low-latency capture
        # really gets data before anything depends on timing.
        subprocess.run(f"timeout 5 parec --raw --latency-msec=20 -d vmic | head -c 3840 > /dev/null",
                       shell=True, env=self.env_for_clients(), check=False)

    def env(self) -> dict[str, str]:
        """What a client (the program under test) needs to reach this daemon."""
        return {"PULSE_SERVER": f"unix:{self.dir}/native", "PULSE_COOKIE": str(self.dir / "cookie"),
                "PULSE_CLIENTCONFIG": str(self.dir / "client.conf")}

    def env_for_clients(self) -> dict[str, str]:
        return self.xs.env(self.env())

    def _pactl(self, *args: str) -> Optional[str]:
        r = subprocess.run(["pactl", *args], env=self.env_for_clients(), capture_output=True,
                           timeout=10, check=False)
        return r.stdout.decode().strip() if r.returncode == 0 else None

    def speech(self, text: str, name: str = "speech") -> tuple[Path, float]:
        """An espeak-ng recording of `text` and its length in seconds."""
        path = self.xs.scratch / f"{name}.wav"
        subprocess.run(["espeak-ng", "-w", str(path), text], check=True, capture_output=True)
        with wave.open(str(path)) as w:
            return path, w.getnframes() / w.getframerate()

    def play(self, path: Path, wait: bool = True) -> subprocess.Popen:
        p = subprocess.Popen(["paplay", str(path)], env=self.env_for_clients(),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if wait:
            _, err = p.communicate(timeout=60)
            if p.returncode != 0:
                raise HarnessError(f"paplay failed: {err.decode(errors='replace')}")
        return p


def indicator(xs: XSession) -> Optional[int]:
    for wid in xs.find_windows(name=INDICATOR_TITLE):
        if xs.geometry(wid)[2:] == INDICATOR_SIZE:
            return wid
    return None


def wait_for_indicator(xs: XSession, timeout_s: float = 20) -> int:
    return wait_for(lambda: indicator(xs), timeout_s, what="the recording indicator")


def wait_for_no_indicator(xs: XSession, timeout_s: float = 30) -> None:
    wait_for(lambda: indicator(xs) is None, timeout_s, what="the recording indicator to hide")


def region_pixels(xs: XSession, x: int, y: int, w: int, h: int) -> bytes:
    """The RGB bytes of a screen region (ImageMagick's import on the root window)."""
    r = xs.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", "rgb:-"],
               timeout_s=20)
    return r.stdout


def blue_pixels(rgb: bytes) -> int:
    """How much of the indicator's level bars (blue on a light pill) a region shows."""
    n = 0
    for i in range(0, len(rgb) - 2, 3):
        if rgb[i + 2] > 170 and rgb[i] < 140:
            n += 1
    return n


def toast_text(xs: XSession, panel: int, name: str) -> str:
    """The panel's in-page toast (dark, at the bottom of the window) read by tesseract, with the
    white space taken out so that words split by the recogniser still match."""
    x, y, w, h = xs.geometry(panel)
    shot = xs.screenshot(f"{name}.png")
    crop = xs.scratch / f"{name}-toast.png"
    # Tall enough for a toast of four lines (a failure that names the kept recording).
    xs.run(["convert", str(shot), "-crop", f"{w - 24}x140+{x + 12}+{y + h - 152}", "-negate",
            "-scale", "300%", str(crop)])
    r = xs.run(["tesseract", str(crop), "-", "-l", "chi_sim+eng", "--psm", "6"], check=False)
    return "".join(r.stdout.decode(errors="replace").split()).replace("_", "")


def squeeze(text: str) -> str:
    return "".join(text.split()).replace("_", "")
