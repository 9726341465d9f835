#!/usr/bin/env python3
"""Memory of the program at rest: starts qel under Xvfb (window manager and tray host, as a
desktop has them), waits until it has settled before any action, and prints the proportional
set size (PSS, /proc/PID/smaps_rollup) and resident size of qel and every process below it
(network and web processes), then the totals. PSS splits shared pages among every process
that maps them, and USS counts only pages no other process maps: other WebKit programs running
at the same time lower both, so the script names them; compare figures of an otherwise quiet
machine.

    bench/idle_memory.py [path/to/qel] [--settle SECONDS] [--timeout SECONDS] [--env NAME=VALUE]

--env (repeatable) starts qel with that variable too, to compare settings run against run.

Without a path: $QEL_BIN, else build/run/app/qel (what scripts/run builds)."""
from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "harness"))

from xsession import XSession  # noqa: E402

# At rest: the total PSS moved by less than this over the settle window.
STEADY_KIB = 2048
SAMPLE_INTERVAL_S = 1.0


def children_of() -> dict[int, list[int]]:
    tree: dict[int, list[int]] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # The name may hold blanks and parentheses: the fields start after the last ')'.
        fields = stat[stat.rfind(")") + 2:].split()
        tree.setdefault(int(fields[1]), []).append(int(entry.name))
    return tree


def all_pids() -> list[int]:
    return [int(e.name) for e in Path("/proc").iterdir() if e.name.isdigit()]


def process_tree(root_pid: int) -> list[int]:
    tree = children_of()
    out, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(tree.get(pid, []))
    return out


def memory_kib(pid: int) -> tuple[int, int, int, int] | None:
    """(PSS, RSS, USS, own PSS) in KiB; none when the process is gone or unreadable. Own PSS is
    the PSS of anonymous and shared memory, without mapped files: other programs that map the
    same libraries move PSS and even USS (a page another process maps is no longer private),
    but not this."""
    try:
        text = (Path("/proc") / str(pid) / "smaps_rollup").read_text()
    except OSError:
        return None
    values = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0] in ("Pss:", "Rss:", "Private_Clean:", "Private_Dirty:",
                                            "Pss_Anon:", "Pss_Shmem:"):
            values[parts[0]] = int(parts[1])
    if "Pss:" not in values:
        return None
    return (values["Pss:"], values.get("Rss:", 0),
            values.get("Private_Clean:", 0) + values.get("Private_Dirty:", 0),
            values.get("Pss_Anon:", 0) + values.get("Pss_Shmem:", 0))


def mapping_kind(name: str) -> str:
    """What a smaps mapping is, coarse enough to compare two samples: SysV segments (X
    shared-memory images) and memfd buffers by their kind, libraries and other files by their
    name, anonymous memory by glibc's or the kernel's label."""
    if name.startswith("/SYSV"):
        return "[sysv shm]"
    if name.startswith("/memfd:"):
        return "[memfd:" + name[len("/memfd:"):].split(" ")[0] + "]"
    if name.startswith("/dev/shm/"):
        return "[/dev/shm]"
    if name.startswith("/"):
        return Path(name.split(" ")[0]).name
    return name or "[anon]"


def mappings_kib(pid: int) -> dict[str, tuple[int, int]]:
    """PSS and USS in KiB of each kind of mapping (mapping_kind) of one process."""
    try:
        text = (Path("/proc") / str(pid) / "smaps").read_text()
    except OSError:
        return {}
    out: dict[str, list[int]] = {}
    current = None
    for line in text.splitlines():
        parts = line.split(None, 5)
        if not parts:
            continue
        if not parts[0].endswith(":"):  # the header line of a mapping: range perms off dev inode [name]
            current = out.setdefault(mapping_kind(parts[5] if len(parts) > 5 else ""), [0, 0])
        elif current is not None and parts[0] == "Pss:":
            current[0] += int(parts[1])
        elif current is not None and parts[0] in ("Private_Clean:", "Private_Dirty:"):
            current[1] += int(parts[1])
    return {k: (v[0], v[1]) for k, v in out.items()}


def tree_mappings_kib(root_pid: int) -> dict[tuple[str, str], tuple[int, int]]:
    """mappings_kib of every process of the tree, keyed by (process name, kind of mapping); two
    processes of one name (web processes) add up."""
    out: dict[tuple[str, str], tuple[int, int]] = {}
    for pid in process_tree(root_pid):
        who = command_name(pid)
        for kind, (pss, uss) in mappings_kib(pid).items():
            old = out.get((who, kind), (0, 0))
            out[(who, kind)] = (old[0] + pss, old[1] + uss)
    return out


def print_mapping_changes(before: dict[tuple[str, str], tuple[int, int]],
                          after: dict[tuple[str, str], tuple[int, int]],
                          min_kib: int = 512) -> None:
    """The (process, mapping) pairs whose PSS or USS moved by min_kib or more, largest first."""
    rows = []
    for key in set(before) | set(after):
        a, b = before.get(key, (0, 0)), after.get(key, (0, 0))
        if max(abs(b[0] - a[0]), abs(b[1] - a[1])) >= min_kib:
            rows.append((key, a, b))
    rows.sort(key=lambda r: -abs(r[2][0] - r[1][0]))
    print(f"{'process':<24} {'mapping':<28} {'PSS MiB':>16} {'USS MiB':>16}")
    for (who, kind), a, b in rows:
        print(f"{who[:24]:<24} {kind[:28]:<28} {a[0] / 1024:>7.1f}{(b[0] - a[0]) / 1024:>+9.1f}"
              f" {a[1] / 1024:>7.1f}{(b[1] - a[1]) / 1024:>+9.1f}")


def command_name(pid: int) -> str:
    try:
        raw = (Path("/proc") / str(pid) / "cmdline").read_bytes()
    except OSError:
        return "?"
    argv = [a for a in raw.split(b"\0") if a]
    if not argv:
        return "?"
    return Path(argv[0].decode(errors="replace")).name


def snapshot(root_pid: int) -> list[tuple[int, str, int, int, int, int]]:
    rows = []
    for pid in process_tree(root_pid):
        mem = memory_kib(pid)
        if mem is not None:
            rows.append((pid, command_name(pid), *mem))
    return rows


def tree_totals_mib(root_pid: int) -> tuple[float, float, float, float, float]:
    """(the root's PSS, the tree's PSS, the root's USS, the tree's USS, the tree's own PSS) in MiB.
    PSS and even USS move when other programs that map the same libraries come and go; own PSS
    (anonymous and shared memory, memory_kib) does not."""
    rows = snapshot(root_pid)
    root = next((r for r in rows if r[0] == root_pid), (root_pid, "", 0, 0, 0, 0))
    return (root[2] / 1024, sum(r[2] for r in rows) / 1024, root[4] / 1024,
            sum(r[4] for r in rows) / 1024, sum(r[5] for r in rows) / 1024)


def env_options(items: list[str]) -> dict[str, str] | None:
    """The --env NAME=VALUE options as a mapping; none (after saying why) for a malformed one."""
    extra = {}
    for item in items:
        name, sep, value = item.partition("=")
        if not sep or not name:
            print(f"--env wants NAME=VALUE, not {item!r}", file=sys.stderr)
            return None
        extra[name] = value
    return extra


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("qel", nargs="?",
                        default=os.environ.get("QEL_BIN") or str(ROOT / "build/run/app/qel"))
    parser.add_argument("--settle", type=float, default=5.0,
                        help="seconds the total must hold still to count as at rest")
    parser.add_argument("--timeout", type=float, default=90.0)
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="extra variable for qel (repeatable)")
    args = parser.parse_args()
    qel = Path(args.qel)
    if not qel.is_file():
        print(f"no program at {qel} (build it with scripts/run or give its path)", file=sys.stderr)
        return 2

    extra = env_options(args.env)
    if extra is None:
        return 2

    with XSession(wm=True, tray=True, name="idle-memory") as xs:
        diag = xs.scratch / "diag"
        diag.mkdir()
        proc = xs.start([str(qel)], env={"QEL_DIAG_DIR": str(diag), "QEL_LOG": "warn", **extra}, name="qel")
        started = time.monotonic()
        history: list[int] = []
        needed = max(2, int(args.settle / SAMPLE_INTERVAL_S) + 1)
        rows: list[tuple[int, str, int, int, int, int]] = []
        while True:
            if not proc.alive():
                print(f"qel ended ({proc.popen.returncode}) before it was at rest:\n"
                      f"{proc.stderr()[-2000:]}", file=sys.stderr)
                return 1
            rows = snapshot(proc.pid)
            # The web processes come up one by one: at rest once every one is there and the
            # total holds still.
            history.append(sum(r[2] for r in rows))
            window = history[-needed:]
            if len(window) == needed and max(window) - min(window) < STEADY_KIB:
                break
            if time.monotonic() - started > args.timeout:
                print(f"not at rest after {args.timeout:.0f}s; figures of the last sample",
                      file=sys.stderr)
                break
            time.sleep(SAMPLE_INTERVAL_S)
        elapsed = time.monotonic() - started

        print(f"idle memory of {qel} ({elapsed:.0f}s after start)"
              + (f" with {' '.join(args.env)}" if args.env else ""))
        print(f"{'pid':>8}  {'process':<28} {'PSS MiB':>9} {'RSS MiB':>9} {'USS MiB':>9}"
              f" {'own MiB':>9}")
        for pid, name, *mem in sorted(rows, key=lambda r: -r[2]):
            print(f"{pid:>8}  {name:<28} " + " ".join(f"{v / 1024:>9.1f}" for v in mem))
        totals = [sum(r[i] for r in rows) / 1024 for i in (2, 3, 4, 5)]
        print(f"{'':>8}  {'total (' + str(len(rows)) + ' processes)':<28} "
              + " ".join(f"{v:>9.1f}" for v in totals))
        print("own: PSS of anonymous and shared memory, which other programs do not move")
        web = sum(1 for r in rows if "WebProcess" in r[1])
        print(f"web processes: {web}")
        ours = {r[0] for r in rows}
        others = [pid for pid in all_pids() if pid not in ours
                  and command_name(pid).startswith("WebKit")]
        if others:
            print(f"note: {len(others)} other WebKit processes were running and share the "
                  f"libraries: the figures are lower than on a quiet machine")
    return 0


if __name__ == "__main__":
    sys.exit(main())
