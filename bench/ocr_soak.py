#!/usr/bin/env python3
"""Memory after many region OCRs in the real program under Xvfb: 30 region OCRs in a row (a
two-line region and a paragraph in turn), and after every 5th the proportional set size (PSS) of
qel and of every process below it, once the program has had a moment to rest. Prints each
sample and how far the last one lies from the first; the goal is a rest within 30 MiB of the
first sample. The private memory (USS) and the tree's own PSS (anonymous and shared memory) are
printed beside: PSS and USS also move with other programs that map the same libraries.

  bench/ocr_soak.py [--qel PATH] [--count N] [--every N] [--rest S] [--engine auto|glint|native]
                    [--by-mapping]

--rest is the pause before each sample (4 s unless given). The overlay windows of the last
selection are made anew and the web process then lets their frames go at its next memory check
(once a second): a sample taken within a couple of seconds sometimes still counts 40 to 55 MiB of
frames that are on their way out, which is not memory at rest.

--by-mapping prints, after each sample, which kinds of mapping of which process moved since the
sample before (idle_memory.py's print_mapping_changes).

The program is the one that scripts/run builds (build/run/app/qel) unless --qel names another.
Needs Xvfb, ImageMagick, xdotool and xclip.
"""
import argparse
import os
import platform
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests/harness"), str(ROOT / "tests/e2e"), str(ROOT / "bench")]

from xsession import XSession  # noqa: E402
from desk_support import start_qel  # noqa: E402
from ocr_support import BENCH_SET, TextWindow, inside, ocr_region, seed_models, unmap_result_windows  # noqa: E402
from idle_memory import print_mapping_changes, tree_mappings_kib, tree_totals_mib  # noqa: E402

# Past the overlay renewal and the web process's next memory check.
REST_S = 4.0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--qel", default=str(ROOT / "build/run/app/qel"))
    ap.add_argument("--count", type=int, default=30)
    ap.add_argument("--every", type=int, default=5)
    ap.add_argument("--rest", type=float, default=REST_S, help="seconds of rest before each sample")
    ap.add_argument("--engine", default="glint")
    ap.add_argument("--by-mapping", action="store_true",
                    help="after each sample, the mappings that moved since the one before")
    args = ap.parse_args()
    if not Path(args.qel).exists():
        sys.exit(f"{args.qel} not found; build it with scripts/run or pass --qel")

    print(f"program: {args.qel} (built {time.ctime(Path(args.qel).stat().st_mtime)})")
    print(f"machine: {platform.machine()}, {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f};"
          f" engine preference {args.engine}")
    samples = []
    with XSession(wm=False, tray=True, monitors=1, width=1920, name="ocr-soak") as xs:
        seed_models(xs)
        os.environ["QEL_BIN"] = args.qel
        qel = start_qel(xs, settings={"ocr_engine": args.engine}, recording=False)
        probe = TextWindow(xs, BENCH_SET / "line_en_15px.png", 1200, 900, "soak-probe")
        windows = [TextWindow(xs, BENCH_SET / "paragraph_zh_15px.png", 100, 100, "soak-zh"),
                   TextWindow(xs, BENCH_SET / "paragraph_en_14px.png", 100, 400, "soak-en")]
        light = (probe.x + 2, probe.y + 2)
        mapped = tree_mappings_kib(qel.proc.pid) if args.by_mapping else None
        for n in range(1, args.count + 1):
            unmap_result_windows(xs)
            ocr_region(xs, qel, inside(windows[n % 2], 0), probe=light, timeout_s=120)
            if n == 1 or n % args.every == 0:
                time.sleep(args.rest)
                own, total, own_uss, total_uss, total_own = tree_totals_mib(qel.proc.pid)
                samples.append((n, own, total, own_uss, total_uss, total_own))
                print(f"after {n:>3} OCRs: qel {own:7.1f} MiB PSS, with its children {total:7.1f} MiB;"
                      f" USS {own_uss:7.1f} / {total_uss:7.1f} MiB; tree own {total_own:7.1f} MiB",
                      flush=True)
                if mapped is not None:
                    now = tree_mappings_kib(qel.proc.pid)
                    print_mapping_changes(mapped, now)
                    mapped = now
    first, last = samples[0], samples[-1]
    print(f"\nlast - first: qel {last[1] - first[1]:+.1f} MiB, with children {last[2] - first[2]:+.1f} MiB"
          f" (goal: within 30 MiB); USS qel {last[3] - first[3]:+.1f}, with children {last[4] - first[4]:+.1f} MiB;"
          f" tree own {last[5] - first[5]:+.1f} MiB")


if __name__ == "__main__":
    main()
