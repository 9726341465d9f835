"""An X session for end-to-end tests: Xvfb on a free display, optional window manager (openbox or metacity), tray
host, private D-Bus and keyring, a scratch HOME, and the programs under test.

    from xsession import XSession
    with XSession(wm=True, tray=True) as xs:
        app = xs.start([os.environ["QEL_BIN"]])
        wid = xs.wait_for_window(name="Kestrune QEL")
        xs.key("alt+s")

Everything started is stopped by pid (its process group) when the block ends, also on failure.
Standard library only. Set QEL_E2E_KEEP=1 to keep the scratch folder for inspection.
"""

from __future__ import annotations

import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable, Optional, Sequence

DEFAULT_TIMEOUT_S = 30.0
MONITOR_WIDTH = 1920
MONITOR_HEIGHT = 1080


class HarnessError(RuntimeError):
    pass


def wait_for(predicate: Callable[[], object], timeout_s: float = DEFAULT_TIMEOUT_S,
             interval_s: float = 0.05, what: str = "condition"):
    """Polls `predicate` until it returns something truthy; returns it or raises HarnessError."""
    deadline = time.monotonic() + timeout_s
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise HarnessError(f"timed out after {timeout_s:.0f}s waiting for {what}")
        time.sleep(interval_s)


@dataclass
class Proc:
    """A program started in the session; its output goes to files in the scratch folder."""
    name: str
    popen: subprocess.Popen
    stdout_path: Path
    stderr_path: Path

    @property
    def pid(self) -> int:
        return self.popen.pid

    def alive(self) -> bool:
        return self.popen.poll() is None

    def stdout(self) -> str:
        return self.stdout_path.read_text(errors="replace")

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    def lines(self) -> list[str]:
        return self.stdout().splitlines()

    def wait_for_line(self, pattern: str, timeout_s: float = DEFAULT_TIMEOUT_S,
                      after: int = 0) -> re.Match:
        """Waits for a stdout line (index >= after) matching the regex; fails early if the
        program ends without printing it."""
        rx = re.compile(pattern)

        def probe():
            for line in self.lines()[after:]:
                m = rx.search(line)
                if m:
                    return m
            if not self.alive():
                # One last read: the line may have been written just before the exit.
                for line in self.lines()[after:]:
                    m = rx.search(line)
                    if m:
                        return m
                raise HarnessError(
                    f"{self.name} exited ({self.popen.returncode}) before printing /{pattern}/\n"
                    f"--- stdout ---\n{self.stdout()[-4000:]}\n--- stderr ---\n{self.stderr()[-4000:]}")
            return None

        return wait_for(probe, timeout_s, what=f"{self.name} to print /{pattern}/")

    def wait_exit(self, timeout_s: float = DEFAULT_TIMEOUT_S) -> int:
        try:
            return self.popen.wait(timeout=timeout_s)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"{self.name} did not exit within {timeout_s:.0f}s") from None

    def signal(self, sig: int) -> None:
        if self.alive():
            self.popen.send_signal(sig)


class XSession:
    def __init__(self, *, width: int = 2 * MONITOR_WIDTH, height: int = MONITOR_HEIGHT,
                 monitors: int = 2, wm: bool | str = False, tray: bool = False,
                 keyring: bool = False,
                 artifacts_dir: Optional[str] = None, name: str = "qel-e2e"):
        self.width, self.height, self.monitor_count = width, height, monitors
        # wm: False (none), True or "openbox", or "metacity" (focus-stealing prevention).
        self.want_wm, self.want_tray, self.want_keyring = bool(wm), tray, keyring
        self.wm_name = (wm if isinstance(wm, str) else "openbox") if wm else None
        self.name = name
        self.artifacts_dir = Path(artifacts_dir or os.environ.get("QEL_E2E_ARTIFACTS")
                                  or os.environ.get("QEL_BUILD_DIR") or tempfile.gettempdir())
        self.scratch: Optional[Path] = None
        self.display: Optional[str] = None
        self._procs: list[Proc] = []
        self._base_env: dict[str, str] = {}

    # ---- lifecycle ------------------------------------------------------------------------
    def __enter__(self) -> "XSession":
        try:
            self._setup()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        if exc_type is not None:
            try:
                self.screenshot(f"{self.name}-failure.png")
            except Exception:
                pass
            self._dump_logs()
        self.close()

    def _setup(self) -> None:
        self.scratch = Path(tempfile.mkdtemp(prefix=f"{self.name}-"))
        home = self.scratch / "home"
        runtime = self.scratch / "run"
        home.mkdir()
        runtime.mkdir(mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY",
                            "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK", "XDG_SESSION_TYPE")}
        env.update({
            "HOME": str(home),
            "XDG_RUNTIME_DIR": str(runtime),
            "XDG_CONFIG_HOME": str(home / ".config"),
            "XDG_DATA_HOME": str(home / ".local/share"),
            "XDG_CACHE_HOME": str(home / ".cache"),
            "XDG_STATE_HOME": str(home / ".local/state"),
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "GTK_A11Y": "none",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        })
        for d in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            Path(env[d]).mkdir(parents=True, exist_ok=True)
        self._base_env = env
        self._start_xvfb()
        self._start_dbus()
        if self.want_keyring:
            self._start_keyring()
        if self.want_wm:
            self._start_wm()
        if self.want_tray:
            self._start_tray()

    def close(self) -> None:
        for proc in reversed(self._procs):
            _stop(proc)
        self._procs.clear()
        if self.scratch and self.scratch.exists() and not os.environ.get("QEL_E2E_KEEP"):
            shutil.rmtree(self.scratch, ignore_errors=True)

    # ---- environment ----------------------------------------------------------------------
    def env(self, extra: Optional[dict[str, str]] = None) -> dict[str, str]:
        """Environment for a program of the session (DISPLAY, HOME, XDG dirs, bus...)."""
        env = dict(self._base_env)
        if extra:
            env.update(extra)
        return env

    @property
    def home(self) -> Path:
        return Path(self._base_env["HOME"])

    # ---- programs -------------------------------------------------------------------------
    def start(self, argv: Sequence[str], env: Optional[dict[str, str]] = None,
              name: Optional[str] = None, cwd: Optional[str] = None,
              stdin: Optional[int] = subprocess.DEVNULL, with_display: bool = True) -> Proc:
        """Starts a program in its own process group; stopped by pid at the end."""
        assert self.scratch is not None
        name = name or Path(argv[0]).name
        index = len(self._procs)
        out = self.scratch / f"{index:02d}-{name}.out"
        err = self.scratch / f"{index:02d}-{name}.err"
        full_env = self.env(env)
        if not with_display:
            full_env.pop("DISPLAY", None)
        with open(out, "wb") as fo, open(err, "wb") as fe:
            popen = subprocess.Popen(list(argv), env=full_env, cwd=cwd, stdin=stdin, stdout=fo,
                                     stderr=fe, start_new_session=True)
        proc = Proc(name, popen, out, err)
        self._procs.append(proc)
        return proc

    def stop(self, proc: Proc) -> Optional[int]:
        """Stops one program (SIGTERM, then SIGKILL) and returns its exit status."""
        _stop(proc)
        if proc in self._procs:
            self._procs.remove(proc)
        return proc.popen.returncode

    def run(self, argv: Sequence[str], timeout_s: float = DEFAULT_TIMEOUT_S, check: bool = True,
            input: Optional[bytes] = None) -> subprocess.CompletedProcess:
        """Runs a short helper (xdotool, xclip, ...) against the session and waits for it."""
        try:
            result = subprocess.run(list(argv), env=self.env(), input=input, capture_output=True,
                                    timeout=timeout_s)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"{argv[0]} did not finish within {timeout_s:.0f}s") from None
        if check and result.returncode != 0:
            raise HarnessError(f"{' '.join(argv)} failed ({result.returncode}): "
                               f"{result.stderr.decode(errors='replace').strip()}")
        return result

    # ---- windows --------------------------------------------------------------------------
    def find_windows(self, name: Optional[str] = None, cls: Optional[str] = None,
                     visible: bool = True, pid: Optional[int] = None) -> list[int]:
        """Window ids whose title (or WM_CLASS) matches the regex exactly (anchored)."""
        args = ["xdotool", "search"]
        if visible:
            args.append("--onlyvisible")
        if pid is not None:
            args += ["--pid", str(pid)]
        if name is not None:
            args += ["--name", f"^{name}$"]
        elif cls is not None:
            args += ["--class", f"^{cls}$"]
        else:
            args += ["--name", ".*"]
        result = self.run(args, check=False)
        return [int(x) for x in result.stdout.decode().split()]

    def wait_for_window(self, name: Optional[str] = None, cls: Optional[str] = None,
                        visible: bool = True, timeout_s: float = DEFAULT_TIMEOUT_S) -> int:
        what = f"a window {'named ' + repr(name) if name else 'of class ' + repr(cls)}"
        ids = wait_for(lambda: self.find_windows(name=name, cls=cls, visible=visible),
                       timeout_s, what=what)
        return ids[0]

    def wait_for_no_window(self, name: Optional[str] = None, cls: Optional[str] = None,
                           timeout_s: float = DEFAULT_TIMEOUT_S) -> None:
        wait_for(lambda: not self.find_windows(name=name, cls=cls, visible=True), timeout_s,
                 what=f"window {name or cls} to be gone or hidden")

    def geometry(self, wid: int) -> tuple[int, int, int, int]:
        """(x, y, width, height) of the window's client area in root coordinates."""
        out = self.run(["xwininfo", "-id", str(wid)]).stdout.decode()

        def field(label: str) -> int:
            m = re.search(rf"{label}:\s+(-?\d+)", out)
            if not m:
                raise HarnessError(f"xwininfo gave no {label} for {wid}")
            return int(m.group(1))

        return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
                field("Height"))

    def window_property(self, wid: int, prop: str) -> str:
        return self.run(["xprop", "-id", str(wid), prop], check=False).stdout.decode()

    def active_window(self) -> Optional[int]:
        r = self.run(["xdotool", "getactivewindow"], check=False)
        out = r.stdout.decode().strip()
        return int(out) if out.isdigit() else None

    # ---- input ----------------------------------------------------------------------------
    def xdotool(self, *args: str) -> str:
        return self.run(["xdotool", *args]).stdout.decode()

    def key(self, *chords: str, delay_ms: int = 50) -> None:
        self.xdotool("key", "--delay", str(delay_ms), *chords)

    def key_down(self, chord: str) -> None:
        self.xdotool("keydown", chord)

    def key_up(self, chord: str) -> None:
        self.xdotool("keyup", chord)

    def type_text(self, text: str) -> None:
        self.xdotool("type", "--delay", "20", text)

    def move(self, x: int, y: int) -> None:
        self.xdotool("mousemove", str(x), str(y))

    def click(self, x: int, y: int, button: int = 1, repeat: int = 1) -> None:
        self.xdotool("mousemove", str(x), str(y), "click", "--repeat", str(repeat),
                     "--delay", "80", str(button))

    def drag(self, x0: int, y0: int, x1: int, y1: int, button: int = 1, steps: int = 10,
             settle_s: float = 0.3) -> None:
        """Press at (x0, y0), move in steps to (x1, y1), release. The pause after the press lets
        a program start a window move before the pointer goes."""
        self.xdotool("mousemove", str(x0), str(y0), "mousedown", str(button))
        time.sleep(settle_s)
        for i in range(1, steps + 1):
            self.xdotool("mousemove", str(x0 + (x1 - x0) * i // steps),
                         str(y0 + (y1 - y0) * i // steps))
            time.sleep(0.02)
        time.sleep(settle_s)
        self.xdotool("mouseup", str(button))

    # ---- clipboard and screen -------------------------------------------------------------
    def clipboard_text(self) -> Optional[str]:
        r = self.run(["xclip", "-selection", "clipboard", "-o"], check=False, timeout_s=10)
        return r.stdout.decode(errors="replace") if r.returncode == 0 else None

    def clipboard_targets(self) -> list[str]:
        r = self.run(["xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"], check=False,
                     timeout_s=10)
        return r.stdout.decode().split() if r.returncode == 0 else []

    def clipboard_bytes(self, target: str = "image/png") -> Optional[bytes]:
        r = self.run(["xclip", "-selection", "clipboard", "-t", target, "-o"], check=False,
                     timeout_s=10)
        return r.stdout if r.returncode == 0 else None

    def set_clipboard_text(self, text: str) -> Proc:
        """Owns the clipboard with `text` through xclip (which stays alive to serve it)."""
        proc = self.start(["xclip", "-selection", "clipboard", "-i", "-loops", "0"],
                          stdin=subprocess.PIPE, name="xclip-in")
        proc.popen.stdin.write(text.encode())
        proc.popen.stdin.close()
        return proc

    def screenshot(self, file_name: str) -> Path:
        """Saves the root window as a PNG into the artifacts folder; returns its path."""
        path = self.artifacts_dir / file_name
        path.parent.mkdir(parents=True, exist_ok=True)
        self.run(["import", "-window", "root", str(path)], timeout_s=30)
        return path

    def pixel(self, x: int, y: int) -> tuple[int, int, int]:
        """The root window's colour at (x, y)."""
        out = self.run(["import", "-window", "root", "-crop", f"1x1+{x}+{y}", "-depth", "8",
                        "txt:-"]).stdout.decode()
        m = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
        if not m:
            raise HarnessError(f"could not read pixel: {out!r}")
        return int(m.group(1)), int(m.group(2)), int(m.group(3))

    # ---- tray -----------------------------------------------------------------------------
    def tray_icon_position(self, timeout_s: float = DEFAULT_TIMEOUT_S) -> tuple[int, int]:
        """Centre of the first icon embedded in trayer (after it is mapped with a real size)."""
        def probe():
            trays = self.find_windows(cls="trayer", visible=True)
            for tray in trays:
                tree = self.run(["xwininfo", "-children", "-id", str(tray)], check=False).stdout.decode()
                for m in re.finditer(r"(0x[0-9a-f]+) .*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)",
                                     tree):
                    w, h = int(m.group(2)), int(m.group(3))
                    if w > 1 and h > 1:
                        return int(m.group(6)) + w // 2, int(m.group(7)) + h // 2
            return None
        return wait_for(probe, timeout_s, what="an icon embedded in the tray")

    # ---- internals ------------------------------------------------------------------------
    def _start_xvfb(self) -> None:
        read_fd, write_fd = os.pipe()
        try:
            proc = self._spawn_daemon(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{self.width}x{self.height}x24",
                 "-noreset", "-nolisten", "tcp", "-dpi", "96", "+extension", "RANDR"],
                name="Xvfb", pass_fds=(write_fd,))
            os.close(write_fd)
            write_fd = -1
            number = b""
            deadline = time.monotonic() + DEFAULT_TIMEOUT_S
            while not number.endswith(b"\n"):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not proc.alive():
                    raise HarnessError(f"Xvfb did not report a display: {proc.stderr()[-2000:]}")
                ready, _, _ = select.select([read_fd], [], [], min(remaining, 0.5))
                if ready:
                    chunk = os.read(read_fd, 64)
                    if not chunk:
                        raise HarnessError(f"Xvfb closed -displayfd: {proc.stderr()[-2000:]}")
                    number += chunk
        finally:
            os.close(read_fd)
            if write_fd >= 0:
                os.close(write_fd)
        self.display = f":{number.decode().strip()}"
        self._base_env["DISPLAY"] = self.display
        wait_for(lambda: self.run(["xdpyinfo"], check=False).returncode == 0, 10,
                 what="the X server to answer")
        self._set_monitors()

    def _set_monitors(self) -> None:
        if self.monitor_count < 2:
            return
        w = self.width // self.monitor_count
        for i in range(self.monitor_count):
            name = f"{'*' if i == 0 else ''}QEL-{i}"
            outputs = "screen" if i == 0 else "none"
            self.run(["xrandr", "--setmonitor", name,
                      f"{w}/{w * 254 // 960}x{self.height}/{self.height * 254 // 960}+{i * w}+0",
                      outputs])
        listed = self.run(["xrandr", "--listmonitors"]).stdout.decode()
        if f"Monitors: {self.monitor_count}" not in listed:
            raise HarnessError(f"monitors were not set up:\n{listed}")

    def _start_dbus(self) -> None:
        assert self.scratch is not None
        address_file = self.scratch / "bus.addr"
        with open(address_file, "wb") as fa:
            self._spawn_daemon(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                f"--print-address={fa.fileno()}"], name="dbus-daemon",
                               pass_fds=(fa.fileno(),))
        address = wait_for(lambda: address_file.read_text().strip(), 10, what="dbus-daemon's address")
        self._base_env["DBUS_SESSION_BUS_ADDRESS"] = address.splitlines()[0]

    def _start_keyring(self) -> None:
        proc = self._spawn_daemon(["gnome-keyring-daemon", "--foreground", "--unlock",
                                   "--components=secrets"], name="gnome-keyring",
                                  stdin_bytes=b"test-keyring-pw", with_display=False)

        def owned():
            if not proc.alive():
                raise HarnessError(f"gnome-keyring-daemon ended: {proc.stderr()[-2000:]}")
            r = self.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                          "string:org.freedesktop.secrets"], check=False)
            return b"boolean true" in r.stdout
        wait_for(owned, 15, what="the keyring to own org.freedesktop.secrets")

    def _start_wm(self) -> None:
        assert self.scratch is not None
        if self.wm_name == "metacity":
            # Focus-stealing prevention is always on in metacity; no compositor, so that the
            # root window shows what is on the screen.
            argv = ["metacity", "--sm-disable", "--no-composite", "--replace"]
        else:
            argv = ["openbox", "--sm-disable"]
        self._spawn_daemon(argv, name=self.wm_name)

        def running():
            r = self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
            return b"window id" in r.stdout
        wait_for(running, 15, what=f"{self.wm_name} to manage the screen")

    def _start_tray(self) -> None:
        self._spawn_daemon(["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel",
                            "--width", "160", "--heighttype", "pixel", "--height", "32",
                            "--SetDockType", "false", "--transparent", "false", "--expand", "false"],
                           name="trayer")

        def has_selection():
            r = self.run(["xdotool", "search", "--class", "^trayer$"], check=False)
            return r.returncode == 0 and r.stdout.strip()
        wait_for(has_selection, 15, what="trayer to start")

    def _spawn_daemon(self, argv: Sequence[str], name: str, pass_fds: Iterable[int] = (),
                      stdin_bytes: Optional[bytes] = None,
                      with_display: bool = True) -> Proc:
        assert self.scratch is not None
        index = len(self._procs)
        out = self.scratch / f"{index:02d}-{name}.out"
        err = self.scratch / f"{index:02d}-{name}.err"
        env = dict(self._base_env)
        if not with_display:
            env.pop("DISPLAY", None)

        fds = tuple(pass_fds)
        with open(out, "wb") as fo, open(err, "wb") as fe:
            popen = subprocess.Popen(list(argv), env=env, stdout=fo, stderr=fe,
                                     stdin=subprocess.PIPE if stdin_bytes is not None else subprocess.DEVNULL,
                                     start_new_session=True, pass_fds=fds)
        if stdin_bytes is not None:
            popen.stdin.write(stdin_bytes)
            popen.stdin.close()
        proc = Proc(name, popen, out, err)
        self._procs.append(proc)
        return proc

    def _dump_logs(self) -> None:
        for proc in self._procs:
            try:
                err = proc.stderr()[-3000:]
                out = proc.stdout()[-3000:]
            except OSError:
                continue
            if err.strip() or out.strip():
                print(f"--- {proc.name} (pid {proc.pid}) stdout ---\n{out}\n--- stderr ---\n{err}")


def _stop(proc: Proc, grace_s: float = 5.0) -> None:
    """SIGTERM to the program's own process group (its pid), SIGKILL after the grace time."""
    if proc.popen.poll() is None:
        _signal_group(proc.pid, signal.SIGTERM)
        try:
            proc.popen.wait(timeout=grace_s)
        except subprocess.TimeoutExpired:
            _signal_group(proc.pid, signal.SIGKILL)
            try:
                proc.popen.wait(timeout=grace_s)
            except subprocess.TimeoutExpired:
                pass
    # Helpers the program left behind in its group (web processes) go too.
    _signal_group(proc.pid, signal.SIGKILL)


def _signal_group(pgid: int, sig: int) -> None:
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def require_env(name: str) -> str:
    """The path a test needs from ctest's environment; without it the test skips (exit 77)."""
    value = os.environ.get(name)
    if not value or not Path(value).exists():
        print(f"skipped: {name} is not set or does not exist")
        raise SystemExit(77)
    return value
