#!/usr/bin/env python3
"""Side by side: ocr_bench (the built-in engine) and Debian's Tesseract 5 on the same images.

For every IMAGE.png that has a truth file IMAGE.tsv beside it (x, y, width, height, text per drawn
line), runs both engines, one image at a time and one thread each, and prints the wall time of
each process and the character error rate of each against the truth.

  bench/ocr_vs_tesseract.py [--ocr-bench PATH] [--repeat N] IMAGE.png...

Without images it takes the rendered fixtures in ocr_engine/tests/data/ocr. The error rate is the
edit distance over code points divided by the length of the truth, with white space runs made one
space, spaces next to CJK characters dropped and lines joined by spaces; the rate without any
white space is printed too (Tesseract spaces CJK text and the built-in engine drops spaces in
small Latin text, neither of which changes the characters read).
"""
import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def is_cjk(c):
    o = ord(c)
    return 0x3000 <= o <= 0x9FFF or 0xFF00 <= o <= 0xFFEF


def normalise(line):
    out = []
    pending_space = False
    for c in line:
        if c in " \t\r\n\u3000":
            pending_space = bool(out)
            continue
        if pending_space and not is_cjk(out[-1]) and not is_cjk(c):
            out.append(" ")
        pending_space = False
        out.append(c)
    return "".join(out)


def edit_distance(a, b):
    prev = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        cur = [i] + [0] * len(b)
        for j in range(1, len(b) + 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1]))
        prev = cur
    return prev[len(b)]


def cer(got_lines, truth_lines, keep_spaces=True):
    def join(lines):
        # Joined by spaces: where an engine breaks a drawn line into pieces is not an error.
        text = normalise(" ".join(l for l in lines if l.strip()))
        return text if keep_spaces else text.replace(" ", "")

    g, t = join(got_lines), join(truth_lines)
    return edit_distance(g, t) / max(len(t), 1)


def timed(cmd, env=None):
    start = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({proc.returncode}): {proc.stderr.strip()}")
    return proc.stdout, elapsed


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ocr-bench", default=str(ROOT / "build" / "ci" / "bench" / "ocr_bench"))
    ap.add_argument("--repeat", type=int, default=1, help="runs per image and engine; the fastest counts")
    ap.add_argument("images", nargs="*")
    args = ap.parse_args()

    images = [Path(p) for p in args.images] or sorted((ROOT / "ocr_engine/tests/data/ocr").glob("*.png"))
    if not Path(args.ocr_bench).exists():
        sys.exit(f"ocr_bench not found at {args.ocr_bench}; pass --ocr-bench")
    env = dict(os.environ, OMP_THREAD_LIMIT="1")

    print(f"{'image':<22} {'ocr_bench s':>11} {'tesseract s':>11} {'CER ocr':>8} {'CER tess':>8}"
          f" {'nosp ocr':>8} {'nosp tess':>9}")
    totals = [0.0, 0.0]
    for image in images:
        truth_file = image.with_suffix(".tsv")
        if not truth_file.exists():
            print(f"{image.name}: no truth file, skipped", file=sys.stderr)
            continue
        truth = [row.split("\t", 4)[4] for row in truth_file.read_text(encoding="utf-8").splitlines() if row]
        ours = theirs = None
        t_ours = t_theirs = float("inf")
        for _ in range(max(args.repeat, 1)):
            out, t = timed([args.ocr_bench, "--text", str(image)])
            ours, t_ours = out, min(t_ours, t)
            out, t = timed(["tesseract", str(image), "-", "-l", "eng+chi_sim"], env=env)
            theirs, t_theirs = out, min(t_theirs, t)
        ours_lines = [l for l in ours.splitlines() if l.strip()]
        theirs_lines = [l for l in theirs.splitlines() if l.strip()]
        totals[0] += t_ours
        totals[1] += t_theirs
        print(f"{image.stem:<22} {t_ours:>11.3f} {t_theirs:>11.3f} {cer(ours_lines, truth):>8.4f}"
              f" {cer(theirs_lines, truth):>8.4f} {cer(ours_lines, truth, False):>8.4f}"
              f" {cer(theirs_lines, truth, False):>9.4f}")
    print(f"{'total':<22} {totals[0]:>11.3f} {totals[1]:>11.3f}")
    print("times are whole-process wall times (model load included), fastest of", max(args.repeat, 1))


if __name__ == "__main__":
    main()
