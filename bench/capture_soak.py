#!/usr/bin/env python3
"""Memory after many region screenshots: starts qel under Xvfb (two 1920x1080 monitors, openbox
and a tray host) over the desktop picture of capture_bench.py, takes --count region screenshots
in a row as a user does (Alt+S, a 600x500 drag, the PNG read back from the clipboard; the
capture_probe stopwatch acts through XTest), and after the first and every --every-th one,
once the program has been left alone for --rest seconds, prints the PSS and USS
(idle_memory.py's reading of /proc/PID/smaps_rollup) of qel itself and of qel with every
process below it, and the tree's own PSS (anonymous and shared memory only). The last line
compares the last sample with the first. Other WebKit programs on the machine share the
libraries and move PSS and USS both ways while the soak runs; own PSS does not.

    bench/capture_soak.py [--qel PATH] [--tools BUILD] [--count N] [--every N] [--rest S]
                          [--env NAME=VALUE] [--by-mapping]

--qel: $QEL_BIN or build/run/app/qel (what scripts/run builds). --tools: the build folder with
qel-capture-pattern and capture_probe (default build/ci; build/run makes no benchmarks).
--env (repeatable) starts qel with that variable too, to compare allocator settings.
--by-mapping prints, after each sample, which kinds of mapping of which process moved since the
sample before (idle_memory.py's print_mapping_changes)."""
from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "harness"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))

from capture_bench import SELECTION, WATCH, build_of, desktop_picture, probe  # noqa: E402
from idle_memory import env_options, print_mapping_changes, tree_mappings_kib, tree_totals_mib  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qel", default=os.environ.get("QEL_BIN") or str(ROOT / "build/run/app/qel"))
    ap.add_argument("--tools", default=str(ROOT / "build/ci"))
    ap.add_argument("--count", type=int, default=50)
    ap.add_argument("--every", type=int, default=10)
    ap.add_argument("--rest", type=float, default=3.0,
                    help="seconds without input before a sample")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    ap.add_argument("--by-mapping", action="store_true",
                    help="after each sample, the mappings that moved since the one before")
    args = ap.parse_args()
    qel_bin, tools = Path(args.qel), Path(args.tools)
    pattern = tools / "tests" / "qel-capture-pattern"
    stopwatch = tools / "bench" / "capture_probe"
    for what, path in (("qel", qel_bin), ("the pattern fixture", pattern),
                       ("capture_probe", stopwatch)):
        if not path.exists():
            print(f"no {what} at {path} (build it, or give --qel / --tools)", file=sys.stderr)
            return 2
    extra = env_options(args.env)
    if extra is None:
        return 2
    os.environ["QEL_BIN"] = str(qel_bin)
    os.environ["QEL_CAPTURE_PATTERN"] = str(pattern)

    from xsession import XSession  # noqa: E402
    from desk_support import start_qel  # noqa: E402
    from capture_support import show_pattern  # noqa: E402

    print(f"program: {qel_bin}")
    print(f"build:   {build_of(qel_bin)}")
    print(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}"
          + (f"; qel with {' '.join(args.env)}" if args.env else ""))
    failures = 0
    with XSession(wm=True, tray=True, name="capture-soak") as xs:
        show_pattern(xs, desktop_picture(xs.scratch / "desktop.rgba"))
        qel = start_qel(xs, settings={"ui_language": "en-US"}, recording=False,
                        extra_env={"QEL_LOG": "warn", **extra})
        time.sleep(args.rest)
        header = ("qel PSS", "tree PSS", "qel USS", "tree USS", "tree own")
        print(f"{'captures':>8} " + " ".join(f"{h + ' MiB':>13}" for h in header))
        print(f"{'at rest':>8} " + " ".join(f"{v:>13.1f}" for v in tree_totals_mib(qel.proc.pid)))
        mapped = tree_mappings_kib(qel.proc.pid) if args.by_mapping else None
        first = last = None
        for i in range(1, args.count + 1):
            clip = xs.set_clipboard_text("before")
            time.sleep(0.3)
            o = probe(xs, stopwatch, "overlays", "alt+s", *WATCH)
            time.sleep(0.3)
            c = probe(xs, stopwatch, "drag", *map(str, SELECTION))
            xs.stop(clip)
            if "timeout" in (o.get("overlays_ms", "timeout"), c.get("clipboard_ms", "timeout")):
                failures += 1
                print(f"capture {i}: no screenshot ({o} {c})", file=sys.stderr)
                xs.key("Escape")
            time.sleep(0.5)
            if i == 1 or i % args.every == 0:
                time.sleep(args.rest)
                last = tree_totals_mib(qel.proc.pid)
                first = first or last
                print(f"{i:>8} " + " ".join(f"{v:>13.1f}" for v in last), flush=True)
                if mapped is not None:
                    now = tree_mappings_kib(qel.proc.pid)
                    print_mapping_changes(mapped, now)
                    mapped = now
        if not qel.proc.alive():
            print("qel ended during the soak", file=sys.stderr)
            return 1
    print(f"after {args.count} captures, against the first: "
          + ", ".join(f"{h} {b - a:+.1f} MiB" for h, a, b in zip(header, first, last))
          + f" ({failures} captures failed)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
