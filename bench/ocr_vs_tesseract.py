#!/usr/bin/env python3
"""Side by side: the built-in engine and Tesseract 5 (the system-OCR stand-in), each the way the
application runs it (prescale, bands), each in ONE process over the whole image set, so that
model loading is counted once for each.

  bench/ocr_vs_tesseract.py [--bench PATH] [--threads N] [--det min|max:SIDE]
                            [--baseline-det min:736 --baseline-threads 1] [--repeat N] [IMAGE.png...]

Prints per image the time of each engine and its character error rate against the truth file
IMAGE.tsv beside it (x, y, width, height, text per drawn line), then the totals, the load times
and the peak memory of each process. With --baseline-det a third process runs the built-in engine
with those detection parameters and its error rate is printed beside (the values before a change).

Without images it takes bench/data/ocr (screen-like: UI labels, lines, paragraphs, dark themes,
small dialog text, code, full 1920x1080 screens of 13-pixel text) and the engine's fixtures in
ocr_engine/tests/data/ocr. The error rate is the edit distance over code points divided by the
length of the truth, with white space runs made one space, spaces next to CJK characters dropped
and lines joined by spaces ("CER"); "nosp" is the rate with all white space removed (Tesseract
spaces CJK text and the built-in engine drops spaces in small Latin text, neither of which changes
the characters read). Tesseract runs with OMP_THREAD_LIMIT=1 unless --tess-threads says otherwise.
"""
import argparse
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_SETS = [ROOT / "bench/data/ocr", ROOT / "ocr_engine/tests/data/ocr"]


def is_cjk(c):
    o = ord(c)
    return 0x2E80 <= o <= 0x9FFF or 0xF900 <= o <= 0xFAFF or 0xFF00 <= o <= 0xFFEF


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
    """Levenshtein distance by the bit-parallel algorithm (Myers, Hyyro): a column of the table
    is one big integer, so a full screen of text (15,000 characters) takes a moment."""
    if not a:
        return len(b)
    if not b:
        return len(a)
    m = len(a)
    peq = {}
    for i, c in enumerate(a):
        peq[c] = peq.get(c, 0) | (1 << i)
    mask = (1 << m) - 1
    top = 1 << (m - 1)
    pv, mv, score = mask, 0, m
    for c in b:
        eq = peq.get(c, 0)
        xv = eq | mv
        xh = (((eq & pv) + pv) ^ pv) | eq
        ph = mv | (~(xh | pv) & mask)
        mh = pv & xh
        if ph & top:
            score += 1
        elif mh & top:
            score -= 1
        ph = ((ph << 1) | 1) & mask
        mh = (mh << 1) & mask
        pv = mh | (~(xv | ph) & mask)
        mv = ph & xv
    return score


def cer(got_lines, truth_lines, keep_spaces=True):
    def join(lines):
        # Joined by spaces: where an engine breaks a drawn line into pieces is not an error.
        text = normalise(" ".join(l for l in lines if l.strip()))
        return text if keep_spaces else text.replace(" ", "")

    g, t = join(got_lines), join(truth_lines)
    return edit_distance(g, t) / max(len(t), 1)


def run_bench(bench, engine, images, extra, env=None, repeat=1):
    cmd = [bench, "--engine", engine, "--repeat", str(repeat), *extra, *map(str, images)]
    start = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"{' '.join(cmd[:6])} ... failed ({proc.returncode}): {proc.stderr.strip()}")
    rows = [json.loads(l) for l in proc.stdout.splitlines() if l.strip()]
    summary = rows.pop()
    summary["wall_s"] = wall
    return {Path(r["image"]).name: r for r in rows}, summary


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", default=str(ROOT / "build" / "ci" / "bench" / "ocr_app_bench"),
                    help="the ocr_app_bench program (its build is the one measured)")
    ap.add_argument("--threads", type=int, help="thread budget of the built-in engine (default: the app's)")
    ap.add_argument("--det", help="detection limit of the built-in engine, e.g. min:64 (default: the profile's)")
    ap.add_argument("--baseline-det", help="a third run of the built-in engine with these detection limits")
    ap.add_argument("--baseline-threads", type=int, default=1)
    ap.add_argument("--tess-threads", type=int, default=1, help="OMP_THREAD_LIMIT for Tesseract")
    ap.add_argument("--repeat", type=int, default=1, help="runs per image; the fastest counts")
    ap.add_argument("images", nargs="*")
    args = ap.parse_args()

    if args.images:
        images = [Path(p) for p in args.images]
    else:
        images = [p for d in DEFAULT_SETS for p in sorted(d.glob("*.png"))]
    images = [p for p in images if p.with_suffix(".tsv").exists()]
    if not images:
        sys.exit("no images with truth files")
    if not Path(args.bench).exists():
        sys.exit(f"ocr_app_bench not found at {args.bench}; pass --bench")

    glint_extra = []
    if args.threads:
        glint_extra += ["--threads", str(args.threads)]
    if args.det:
        glint_extra += ["--det", args.det]
    glint, glint_sum = run_bench(args.bench, "glint", images, glint_extra, repeat=args.repeat)
    tess_env = dict(os.environ, OMP_THREAD_LIMIT=str(args.tess_threads))
    tess, tess_sum = run_bench(args.bench, "native", images, [], env=tess_env, repeat=args.repeat)
    base = None
    if args.baseline_det:
        base, base_sum = run_bench(args.bench, "glint", images,
                                   ["--det", args.baseline_det, "--threads", str(args.baseline_threads)],
                                   repeat=args.repeat)

    print(f"build: {args.bench}  machine: {platform.machine()}, {os.cpu_count()} cores")
    print(f"built-in: {glint_sum['profile']} det {glint_sum['det']}, {glint_sum['threads']} intra-op thread(s);"
          f" Tesseract: OMP_THREAD_LIMIT={args.tess_threads}")
    head = f"{'image':<22} {'size':>10} {'ours ms':>8} {'tess ms':>8} {'CER ours':>8} {'CER tess':>8}" \
           f" {'nosp ours':>9} {'nosp tess':>9}"
    if base is not None:
        head += f" {'ms before':>9} {'CER before':>10}"
    print(head)
    totals = {"ours": 0.0, "tess": 0.0, "base": 0.0}
    chars = {"ours": 0.0, "tess": 0.0, "base": 0.0, "truth": 0}
    for image in images:
        name = image.name
        truth_rows = [r.split("\t", 4) for r in image.with_suffix(".tsv").read_text(encoding="utf-8").splitlines() if r]
        truth = [r[4] for r in truth_rows]
        size = subprocess.run(["identify", "-format", "%wx%h", str(image)], capture_output=True, text=True).stdout
        ours, theirs = glint[name], tess[name]
        c_ours, c_tess = cer(ours["lines"], truth), cer(theirs["lines"], truth)
        truth_len = len(normalise(" ".join(truth)))
        chars["truth"] += truth_len
        chars["ours"] += c_ours * truth_len
        chars["tess"] += c_tess * truth_len
        totals["ours"] += ours["ms"]
        totals["tess"] += theirs["ms"]
        row = (f"{image.stem:<22} {size:>10} {ours['ms']:>8.0f} {theirs['ms']:>8.0f} {c_ours:>8.4f} {c_tess:>8.4f}"
               f" {cer(ours['lines'], truth, False):>9.4f} {cer(theirs['lines'], truth, False):>9.4f}")
        if base is not None:
            b = base[name]
            c_base = cer(b["lines"], truth)
            chars["base"] += c_base * truth_len
            totals["base"] += b["ms"]
            worse = "  WORSE" if c_ours > c_base + 1e-9 else ""
            row += f" {b['ms']:>9.0f} {c_base:>10.4f}{worse}"
        print(row)
    line = (f"{'whole set':<22} {'':>10} {totals['ours']:>8.0f} {totals['tess']:>8.0f}"
            f" {chars['ours'] / chars['truth']:>8.4f} {chars['tess'] / chars['truth']:>8.4f}")
    if base is not None:
        line += f" {'':>9} {'':>9} {totals['base']:>9.0f} {chars['base'] / chars['truth']:>10.4f}"
    print(line)
    print(f"(whole-set CER weighs each image by its truth length: {chars['truth']} characters)")
    for label, s in [("built-in", glint_sum), ("tesseract", tess_sum)] + ([("before", base_sum)] if base else []):
        print(f"{label:<10} load {s['load_ms']:7.0f} ms, images {s['images_ms']:8.0f} ms, process {s['wall_s']:6.2f} s,"
              f" peak memory {s['peak_rss_kib'] / 1024:6.0f} MiB (after load {s['rss_after_load_kib'] / 1024:4.0f} MiB)")


if __name__ == "__main__":
    main()
