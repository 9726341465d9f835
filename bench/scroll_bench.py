#!/usr/bin/env python3
"""Whole scrolling screenshots in the program, as a user takes them under Xvfb (two monitors,
no window manager): the hotkey, a drag over the scroll-page fixture on the second monitor, the
long image on the clipboard. For each page it prints the time from the mouse release to the
image on the clipboard, the number of stitched steps, the loop's steps per second (from the
diagnostics lines' times: one settled frame is pushed per step) and the rows stitched.

    bench/scroll_bench.py [--qel PATH] [--page PATH] [--runs N]

Defaults: $QEL_BIN or build/run/app/qel (what scripts/run builds) and $QEL_SCROLL_PAGE or the
fixture beside it (cmake --build build/run --target qel-scroll-page). The pages: ten screens
of a 1780x1000 region (1920x1080 monitor), and ten screens of a 600x500 region."""
from __future__ import annotations

import argparse
import os
import re
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "harness"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

DIAG = re.compile(r"^\+ *(\d+)ms (\S+) +(.*)$")


def build_of(binary: Path) -> str:
    """The build type and flags of the CMake folder the program was built in."""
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


def diag_lines(path: Path) -> list[tuple[int, str]]:
    out = []
    if path.exists():
        for line in path.read_text(errors="replace").splitlines():
            m = DIAG.match(line)
            if m and m.group(2) == "scroll":
                out.append((int(m.group(1)), m.group(3)))
    return out


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--qel", default=os.environ.get("QEL_BIN") or str(ROOT / "build/run/app/qel"))
    ap.add_argument("--page", default=os.environ.get("QEL_SCROLL_PAGE"))
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    qel_bin = Path(args.qel)
    page_bin = Path(args.page) if args.page else qel_bin.parent.parent / "tests" / "qel-scroll-page"
    for what, path in (("qel", qel_bin), ("the scroll-page fixture", page_bin)):
        if not path.exists():
            print(f"no {what} at {path} (build it, or give its path)", file=sys.stderr)
            return 2
    os.environ["QEL_BIN"] = str(qel_bin)
    os.environ["QEL_SCROLL_PAGE"] = str(page_bin)

    from xsession import XSession, wait_for  # noqa: E402
    from desk_support import start_qel  # noqa: E402
    import test_capture_scroll as scroll  # noqa: E402

    print(f"program: {qel_bin}")
    print(f"build:   {build_of(qel_bin)}")
    print(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    pages = [
        # name, viewport w x h, px per notch; ten screens of the region's height
        ("1780x1000 region, 10 screens", 1800, 1010, 100, 1000),
        ("600x500 region, 10 screens", 620, 510, 50, 500),
    ]
    with XSession(wm=False, tray=True, monitors=2, name="scroll-bench") as xs:
        qel = start_qel(xs, recording=False)
        diag_file = qel.diag_dir / "diagnostics.log"
        sessions = 0
        for name, vw, vh, notch, region_h in pages:
            lines = (10 * region_h) // 36
            page = scroll.start_page(xs, "--width", str(vw), "--height", str(vh), "--lines", str(lines),
                                     "--px-per-notch", str(notch), "--x", str(scroll.SECOND_MONITOR_X + 40),
                                     "--y", "20", name=f"page-{vw}")
            whole, rates, steps, rows = [], [], [], []
            for run in range(args.runs):
                # Back to the top: the fixture scrolls up on wheel-up notches.
                xs.move(page.x + 50, page.y + 50)
                xs.xdotool("click", "--repeat", str(lines), "--delay", "2", "4")
                time.sleep(0.5)
                x0, y0 = page.x + 5, page.y + 5
                x1, y1 = x0 + vw - 20, y0 + region_h
                before = len(diag_lines(diag_file))
                xs.set_clipboard_text("before")
                wait_for(lambda: xs.clipboard_text() == "before", 10, what="the marker text")
                scroll.select(xs, "alt+shift+s", x0, y0, x1, y1)
                released = time.monotonic()
                sessions += 1
                fields = scroll.finish_line(qel, sessions, timeout_s=180)
                wait_for(lambda: "image/png" in xs.clipboard_targets(), 60, interval_s=0.02,
                         what="the image on the clipboard")
                whole.append(time.monotonic() - released)
                mine = diag_lines(diag_file)[before:]
                advances = [t for t, m in mine if m.startswith("advance ")]
                steps.append(len(advances))
                if len(advances) > 1:
                    rates.append((len(advances) - 1) * 1000.0 / (advances[-1] - advances[0]))
                rows.append(int(fields["scrolled"]) + (y1 - y0))
            xs.stop(page.proc)
            print(f"\n{name} (page {page.height} rows, {notch} px a notch), {args.runs} runs:")
            print(f"  release to image on the clipboard: median {statistics.median(whole):.2f} s "
                  f"(min {min(whole):.2f}, max {max(whole):.2f})")
            print(f"  stitched steps: {steps}; rows: {rows}")
            if rates:
                print(f"  loop: median {statistics.median(rates):.1f} frames/s "
                      f"({1000.0 / statistics.median(rates):.0f} ms a step, waits included)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
