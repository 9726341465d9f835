#!/usr/bin/env python3
"""Region OCR in the real program under Xvfb, timed as a user feels it: from the mouse release on
the overlay to the text on the clipboard, with the program's peak memory (VmHWM of its own
process; the page processes are separate).

  bench/ocr_region_latency.py [--qel PATH] [--repeat N] [--engine auto|glint|native]

Each warm row is also split into stages from the program's debug log (medians, ms): before the
engine (capture, crop, PNG, the hand-over to the blocking pool), decode and prescale, detection,
crops, recognition, after the engine (memory release, clipboard, the job's end) and the rest up
to the clipboard poll that saw the text.

Regions: a single line (800 x 100), a paragraph, a dark code block, a full 1920x1080 screen of
13-pixel text (an article) and the dense full-width screen; and the first OCR after the start,
engine load included (a fresh program for each of those runs). The program is the one that
scripts/run builds (build/run/app/qel) unless --qel names another; the model cache of the
session is seeded as scripts/setup does. Needs Xvfb, ImageMagick, xdotool and xclip.
"""
import argparse
import datetime
import os
import re
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests/harness"), str(ROOT / "tests/e2e")]

from xsession import XSession  # noqa: E402
from desk_support import start_qel  # noqa: E402
from ocr_support import (BENCH_SET, ENGINE_SET, TextWindow, error_rate, inside, ocr_region,  # noqa: E402
                         seed_models, truth_lines, unmap_result_windows)


def vm_status(pid):
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmHWM", "VmRSS"):
            fields[key] = int(value.split()[0]) // 1024
    return fields


STAGES = ("before", "prepare", "det", "crop", "rec", "after", "seen")
LOG_LINE = re.compile(r"^\[(\S+) debug qel_lib::ocr\] (.*)$")
RECOGNISED = re.compile(r"recognised: prepare ([\d.]+) ms, engine ([\d.]+) ms, run ([\d.]+) ms")
STAGE_TIMES = re.compile(r"stages: det ([\d.]+) ms, crop ([\d.]+) ms, rec ([\d.]+) ms")


def log_events(err_path, start):
    """The program's OCR debug lines from byte `start` on: (wall time, message)."""
    with open(err_path, "rb") as f:
        f.seek(start)
        text = f.read().decode("utf-8", "replace")
    events = []
    for line in text.splitlines():
        m = LOG_LINE.match(line)
        if m:
            events.append((datetime.datetime.fromisoformat(m.group(1)).timestamp(), m.group(2)))
    return events


def split_stages(events, released_wall, seconds):
    """ms per stage of one OCR, or None when its log lines are missing (tall images in bands
    give several stage lines: summed)."""
    done = next(((t, RECOGNISED.search(m)) for t, m in events if RECOGNISED.search(m)), None)
    delivered = next((t for t, m in events if m.endswith("lines delivered")), None)
    stage_lines = [STAGE_TIMES.search(m) for _, m in events if STAGE_TIMES.search(m)]
    if not done or delivered is None or not stage_lines:
        return None
    end_wall, rec = done
    prepare_ms, engine_ms, run_ms = (float(g) for g in rec.groups())
    det, crop, recog = (sum(float(m.group(i)) for m in stage_lines) for i in (1, 2, 3))
    start_wall = end_wall - (prepare_ms + engine_ms + run_ms) / 1000
    return {"before": (start_wall - released_wall) * 1000, "prepare": prepare_ms + engine_ms,
            "det": det, "crop": crop, "rec": recog,
            "after": (delivered - end_wall) * 1000 + (run_ms - det - crop - recog),
            "seen": (released_wall + seconds - delivered) * 1000}


def line_800x100(tmp):
    out = Path(tmp) / "line_800x100.png"
    subprocess.run(["convert", str(BENCH_SET / "line_en_15px.png"), "-background", "white", "-gravity", "west",
                    "-extent", "800x100", str(out)], check=True)
    out.with_suffix(".tsv").write_text((BENCH_SET / "line_en_15px.tsv").read_text(encoding="utf-8"), encoding="utf-8")
    return out


def session(qel_bin, engine, first_only, images, repeat):
    """One program: each image `repeat` times (or once, the first OCR after start)."""
    rows = []
    with XSession(wm=False, tray=True, monitors=1, width=1920, name="ocr-latency") as xs:
        seed_models(xs)
        os.environ["QEL_BIN"] = qel_bin
        qel = start_qel(xs, settings={"ocr_engine": engine}, recording=False,
                        extra_env={"QEL_LOG": "warn,qel_lib::ocr=debug"})
        # A white window the overlay's veil visibly darkens, for regions of dark themes.
        probe = TextWindow(xs, BENCH_SET / "line_en_15px.png", 1200, 900, "latency-probe")
        for image in images:
            full = "screen_" in image.name
            win = TextWindow(xs, image, 0 if full else 600, 0 if full else 300, f"latency-{image.stem}")
            box = (0, 0, 1920, 1080) if full else inside(win, 0)
            light = (win.x + 2, win.y + 2) if full else (probe.x + 2, probe.y + 2)
            times, stages = [], []
            for _ in range(1 if first_only else repeat):
                unmap_result_windows(xs)
                log_at = qel.proc.stderr_path.stat().st_size
                # The wall clock of the release, for the log's times: the monotonic span
                # measured by ocr_region ends at the clipboard.
                wall_minus_mono = time.time() - time.monotonic()
                text, seconds = ocr_region(xs, qel, box, probe=light, timeout_s=120)
                times.append(seconds)
                time.sleep(0.3)  # the job's last log line follows the clipboard
                released_wall = time.monotonic() + wall_minus_mono - seconds - 0.3
                stages.append(split_stages(log_events(qel.proc.stderr_path, log_at), released_wall, seconds))
            rows.append((image.name, times, error_rate(text, "\n".join(truth_lines(image))), vm_status(qel.proc.pid),
                         stages))
            xs.stop(win.proc)
            time.sleep(0.5)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--qel", default=str(ROOT / "build/run/app/qel"))
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--engine", default="auto")
    args = ap.parse_args()
    if not Path(args.qel).exists():
        sys.exit(f"{args.qel} not found; build it with scripts/run or pass --qel")

    with tempfile.TemporaryDirectory() as tmp:
        line = line_800x100(tmp)
        warm_set = [line, BENCH_SET / "paragraph_en_14px.png", BENCH_SET / "code_dark_14px.png",
                    BENCH_SET / "screen_article_13px.png", BENCH_SET / "screen_dense_13px.png"]
        print(f"program: {args.qel} (built {time.ctime(Path(args.qel).stat().st_mtime)})")
        print(f"machine: {platform.machine()}, {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}; "
              f"engine preference {args.engine}")
        first = []
        for image in (line, ENGINE_SET / "line_zh.png", BENCH_SET / "screen_article_13px.png"):
            first += session(args.qel, args.engine, True, [image], 1)
        warm = session(args.qel, args.engine, False, warm_set, args.repeat)

    print(f"\n{'region':<26} {'first OCR after start (ms)':>27} {'CER nosp':>9} {'peak MiB':>9}")
    for name, times, cer, vm, _ in first:
        print(f"{name:<26} {times[0] * 1000:>27.0f} {cer:>9.4f} {vm['VmHWM']:>9}")
    print(f"\n{'region':<26} {'median ms':>10} {'min ms':>8} {'max ms':>8} {'CER nosp':>9} {'peak MiB':>9} {'RSS MiB':>8}")
    for name, times, cer, vm, _ in warm:
        ms = [t * 1000 for t in times]
        print(f"{name:<26} {statistics.median(ms):>10.0f} {min(ms):>8.0f} {max(ms):>8.0f} {cer:>9.4f}"
              f" {vm['VmHWM']:>9} {vm['VmRSS']:>8}")
    print(f"\n{'stages, median ms':<26}" + "".join(f" {s:>8}" for s in STAGES) + "   runs")
    for name, _, _, _, stages in warm:
        known = [s for s in stages if s]
        if not known:
            print(f"{name:<26} (no stage lines in the program's log)")
            continue
        print(f"{name:<26}" + "".join(f" {statistics.median(s[k] for s in known):>8.0f}" for k in STAGES)
              + f"   {len(known)}/{len(stages)}")
    print("(each stage's median on its own, over the runs whose log lines were found: the medians need not add"
          " up to the total's; \"seen\" ends when the clipboard poll gets the text, which waits for the"
          " program's main thread)")
    print(f"\n(peak and RSS after the image's runs, one program for the warm rows, in order; {args.repeat} runs"
          " each; times from the mouse release to the text on the clipboard)")


if __name__ == "__main__":
    main()
