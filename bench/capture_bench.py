#!/usr/bin/env python3
"""Region screenshots in the program as a user takes them, under Xvfb with two 1920x1080
monitors, under openbox, under metacity (focus-stealing prevention) and without a window
manager, with another program's text window focused, over two pictures on the root window: a
desktop (light panels with lines of text) and the capture pattern (a gradient in which every
pixel differs, the encoder's hard case). A stopwatch of its own (capture_probe) presses the keys,
drags and watches the screen and the clipboard. Per case it prints, over --runs runs:

    trigger -> overlays   Alt+S to both overlays showing their frozen image under the veil
                          (median, 90th percentile); and how often, meanwhile, a watched
                          point showed neither the screen of before nor it veiled (an empty
                          or stale overlay)
    capture               both monitors grabbed (the program's log)
    release -> clipboard  mouse release of a 600x500 drag to that PNG read from the clipboard

Then it runs capture_bench (the same work piece by piece, Google Benchmark) on the desktop.

    bench/capture_bench.py [--qel PATH] [--tools BUILD] [--runs N] [--wm NAME...] [--no-micro]
                           [--pause S]

--qel: $QEL_BIN or build/run/app/qel (what scripts/run builds). --tools: the build folder with
qel-capture-pattern, capture_probe and capture_bench (default: the one of --qel; build/run makes
no benchmarks: cmake --build BUILD --target qel-capture-pattern capture_probe capture_bench).
--pause: seconds of rest after each screenshot (default 1; the next trigger follows some 0.4 s
later). The program makes parked overlay windows anew 2 s after a selection ends: a pause of 3
times the windows made anew."""
from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "harness"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

SELECTION = (2220, 200, 2820, 700)  # 600x500 on the second monitor
# Lower half of both monitors, clear of the page's hint and cancel button at the top.
WATCH = ["300,900", "1700,700", "2300,950", "3600,800"]
LOG = re.compile(r"captured 2 monitors in ([\d.]+) ms")
WMS = {"openbox": "openbox", "metacity": "metacity (focus-stealing prevention)",
       "none": "no window manager"}


def build_of(binary: Path) -> str:
    for folder in [binary.parent, *binary.parents]:
        cache = folder / "CMakeCache.txt"
        if cache.exists():
            values = {}
            for line in cache.read_text(errors="replace").splitlines():
                m = re.match(r"^(CMAKE_BUILD_TYPE|CMAKE_CXX_FLAGS|CMAKE_CXX_FLAGS_RELWITHDEBINFO|"
                             r"CMAKE_CXX_FLAGS_RELEASE):\w+=(.*)$", line)
                if m:
                    values[m.group(1)] = m.group(2)
            kind = values.get("CMAKE_BUILD_TYPE", "")
            flags = values.get("CMAKE_CXX_FLAGS", "") + " " + values.get(f"CMAKE_CXX_FLAGS_{kind.upper()}", "")
            return f"{folder} ({kind or 'no build type'}; {flags.strip()})"
    return f"{binary} (no CMake folder found)"


def desktop_picture(path: Path) -> Path:
    """Two monitors of light panels with lines of text, as raw RGBA (3840x1080)."""
    halves = []
    for side in (0, 1):
        half = path.with_name(f"desktop-{side}.png")
        args = ["convert", "-size", "1920x1080", "xc:#e9edf3", "-fill", "#ffffff",
                "-draw", "roundrectangle 40,40 1180,1040 10,10",
                "-draw", "roundrectangle 1240,40 1880,640 10,10",
                "-fill", "#3b6fb6", "-draw", "rectangle 40,40 1180,84",
                "-font", "DejaVu-Sans", "-pointsize", "15", "-fill", "#1f2430"]
        for i in range(40):
            words = " ".join(f"word{(side * 977 + i * 31 + k * 7) % 1000}" for k in range(9 + i % 5))
            args += ["-annotate", f"+64+{120 + i * 23}", words]
        for i in range(22):
            args += ["-annotate", f"+1264+{80 + i * 24}", f"item {side}-{i}: {i * 37 % 101} units"]
        args.append(str(half))
        subprocess.run(args, check=True, timeout=120)
        halves.append(str(half))
    subprocess.run(["convert", *halves, "+append", "+repage", "-depth", "8", f"rgba:{path}"],
                   check=True, timeout=120)
    return path


def probe(xs, tool: Path, *args: str) -> dict[str, str]:
    out = xs.run([str(tool), *args], timeout_s=60, check=False).stdout.decode()
    return dict(line.split("=", 1) for line in out.split())


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def run_case(args, tools: Path, wm: str, picture: Path | None, label: str) -> None:
    from xsession import XSession, wait_for  # noqa: E402
    from desk_support import start_qel  # noqa: E402
    from capture_support import show_pattern  # noqa: E402

    overlays, encodes, clipboard, odd = [], [], [], 0
    with XSession(wm=False if wm == "none" else wm, tray=True,
                  name=f"capture-bench-{label}") as xs:
        show_pattern(xs, picture)
        qel = start_qel(xs, settings={"ui_language": "en-US"}, recording=False,
                        extra_env={"QEL_LOG": "warn,qel_lib::capture=debug"})
        # Another program has the focus, as when a user works in it.
        entry = xs.start([os.environ["QEL_DESK_ENTRY"], str(xs.scratch / "typed.txt")],
                         name="entry")
        wid = xs.wait_for_window(name="QEL entry fixture", timeout_s=20)
        xs.xdotool("windowactivate" if wm != "none" else "windowfocus", "--sync", str(wid))
        time.sleep(0.5)
        for run in range(args.runs + 1):  # the first run warms up and is not counted
            clip = xs.set_clipboard_text("before")
            time.sleep(0.3)
            o = probe(xs, tools / "bench" / "capture_probe", "overlays", "alt+s", *WATCH)
            time.sleep(0.5)
            c = probe(xs, tools / "bench" / "capture_probe", "drag", *map(str, SELECTION))
            xs.stop(clip)
            time.sleep(args.pause)
            if run == 0:
                continue
            if o.get("overlays_ms", "timeout") != "timeout":
                overlays.append(float(o["overlays_ms"]))
                odd += int(o.get("odd_samples", "0"))
            if c.get("clipboard_ms", "timeout") != "timeout":
                clipboard.append(float(c["clipboard_ms"]))
        encodes = [float(m.group(1)) for m in LOG.finditer(qel.stderr())][1:]
    print(f"\n{label}: {WMS[wm]}, "
          f"{'capture pattern' if picture is None else 'desktop picture'}")
    for name, values in (("trigger -> overlays", overlays), ("capture", encodes),
                         ("release -> clipboard", clipboard)):
        if values:
            print(f"  {name:22s} median {statistics.median(values):7.1f} ms   "
                  f"p90 {percentile(values, 0.9):7.1f}   "
                  f"min {min(values):7.1f}   max {max(values):7.1f}   ({len(values)} runs)")
        else:
            print(f"  {name:22s} no figure (timed out)")
    print(f"  {'other pixels seen':22s} {odd} samples over {len(overlays)} runs")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--qel", default=os.environ.get("QEL_BIN") or str(ROOT / "build/run/app/qel"))
    ap.add_argument("--tools", default=None)
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--wm", nargs="+", choices=sorted(WMS), default=["openbox", "metacity", "none"])
    ap.add_argument("--no-micro", action="store_true", help="skip the pattern case and capture_bench")
    ap.add_argument("--pause", type=float, default=1.0,
                    help="seconds of rest after each screenshot")
    args = ap.parse_args()
    qel_bin = Path(args.qel)
    tools = Path(args.tools) if args.tools else qel_bin.parent.parent
    needed = {"qel": qel_bin, "the pattern fixture": tools / "tests" / "qel-capture-pattern",
              "capture_probe": tools / "bench" / "capture_probe",
              "capture_bench": tools / "bench" / "capture_bench",
              "the text window fixture": tools / "tests" / "qel-desk-entry"}
    for what, path in needed.items():
        if not path.exists():
            print(f"no {what} at {path} (build it, or give --qel / --tools)", file=sys.stderr)
            return 2
    os.environ["QEL_BIN"] = str(qel_bin)
    os.environ["QEL_CAPTURE_PATTERN"] = str(needed["the pattern fixture"])
    os.environ["QEL_DESK_ENTRY"] = str(needed["the text window fixture"])

    print(f"program: {qel_bin}")
    print(f"build:   {build_of(qel_bin)}")
    print(f"tools:   {build_of(needed['capture_bench'])}")
    print(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    scratch = Path(os.environ.get("TMPDIR", "/tmp")) / f"qel-capture-bench-{os.getpid()}"
    scratch.mkdir(parents=True, exist_ok=True)
    desktop = desktop_picture(scratch / "desktop.rgba")
    for wm in args.wm:
        run_case(args, tools, wm, desktop, f"desktop-{wm}")
    if args.no_micro:
        return 0
    run_case(args, tools, "openbox", None, "pattern-openbox")

    from xsession import XSession  # noqa: E402
    from capture_support import show_pattern  # noqa: E402
    print("\ncapture_bench on the desktop picture:")
    with XSession(wm=False, name="capture-bench-micro") as xs:
        show_pattern(xs, desktop)
        r = subprocess.run([str(needed["capture_bench"]), "--benchmark_min_time=0.5"],
                           env=xs.env(), capture_output=True, text=True, timeout=600)
        print(r.stdout + r.stderr[-2000:])
    for f in scratch.iterdir():
        f.unlink()
    scratch.rmdir()
    return 0


if __name__ == "__main__":
    sys.exit(main())
