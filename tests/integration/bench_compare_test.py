#!/usr/bin/env python3
"""bench/compare's set-up: the CPU lists it accepts and refuses, and a start of every peer in
which each must run the worker count asked for on the CPUs asked for (no load is measured)."""

import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True
BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH / "lib"))
import benchkit as bk  # noqa: E402

SKIP = 77  # ctest's SKIP_RETURN_CODE for this test


def cpu_lists(failures):
    # (text, CPUs, or None when refused)
    parsed = [("0", [0]), ("0-3,8", [0, 1, 2, 3, 8]), ("3,1-2,2", [1, 2, 3]), (" 4 - 5 ", [4, 5]),
              ("3-1", None), ("", None), ("a", None), ("1,,2", None), ("-1", None)]
    for text, want in parsed:
        try:
            got = bk.parse_cpu_list(text)
        except ValueError:
            got = None
        if got != want:
            failures.append(f"parse_cpu_list({text!r}) gave {got}, not {want}")
        if want and bk.parse_cpu_list(bk.format_cpu_list(want)) != want:
            failures.append(f"format_cpu_list({want}) does not read back")
    if bk.format_cpu_list([8, 0, 2, 1, 3, 10, 11]) != "0-3,8,10-11":
        failures.append(f"format_cpu_list gave {bk.format_cpu_list([8, 0, 2, 1, 3, 10, 11])}")

    usable = [0, 1, 2, 3]
    # (--cpus, --load-cpus, the sets, or the start of the refusal)
    plans = [
        (None, None, (None, None)),
        ("0-1", None, ([0, 1], [2, 3])),
        ("1", "3", ([1], [3])),
        ("0-3", "0-3", ([0, 1, 2, 3], [0, 1, 2, 3])),
        ("0-7", None, "--cpus 0-7 names CPU(s) 4-7"),
        ("0", "9", "--load-cpus 9 names CPU(s) 9"),
        ("0-3", None, "--cpus 0-3 takes every CPU"),
        (None, "1", "--load-cpus needs --cpus"),
    ]
    for peers, load, want in plans:
        try:
            got = bk.plan_cpus(peers, load, usable)
        except ValueError as e:
            got = str(e)
        ok = got.startswith(want) if isinstance(want, str) and isinstance(got, str) else got == want
        if not ok:
            failures.append(f"plan_cpus({peers!r}, {load!r}) gave {got!r}, not {want!r}")


def refusals(failures):
    """Options that cannot give a like-for-like run end before anything starts, saying why."""
    top = max(os.sched_getaffinity(0))
    cases = [
        (["--cpus", f"0-{top + 8}"], f"names CPU(s) {top + 1}-{top + 8}"),
        (["--defaults", "--workers", "3"], "not with --workers"),
        (["--defaults", "--agent-threads", "3"], "not with --workers or --agent-threads"),
        (["--workers", "0"], "--workers must be 1 or more"),
    ]
    for argv, text in cases:
        p = subprocess.run([sys.executable, str(BENCH / "compare"), *argv], capture_output=True,
                           text=True, timeout=60)
        if p.returncode != 2 or text not in p.stderr:
            failures.append(f"compare {' '.join(argv)}: status {p.returncode}, not 2 with "
                            f"{text!r}:\n{p.stderr[-500:]}")


def set_up(failures, proxy, agent):
    """Workers 3, agents 1, backend 1, on two CPUs: three different counts, so a count given to
    the wrong process shows."""
    usable = sorted(os.sched_getaffinity(0))
    if len(usable) < 3:
        print(f"set-up check skipped: {len(usable)} CPUs, it needs 3")
        return False
    if not all(shutil.which(t) for t in ("wrk", bk.NGINX, bk.HAPROXY, "taskset")):
        print("set-up check skipped: wrk, nginx, haproxy or taskset is missing")
        return False
    peer_cpus = bk.format_cpu_list(usable[:2])
    p = subprocess.run([sys.executable, str(BENCH / "compare"), "--setup-only", "--workers", "3",
                        "--agent-threads", "1", "--backend-workers", "1", "--cpus", peer_cpus,
                        "--scenarios", "small", "--proxy", proxy, "--agent", agent],
                       capture_output=True, text=True, timeout=180)
    out = p.stdout
    if p.returncode != 0:
        failures.append(f"compare --setup-only: status {p.returncode}\n{p.stderr[-2000:]}")
        return True
    rest = bk.format_cpu_list(usable[2:])
    want = {
        "nginx proxy_pass": ["3 worker processes (worker_processes 3)"],
        "HAProxy": ["3 threads (nbthread 3)"],
        "nginx auth_request+post_action": ["3 worker processes (worker_processes 3)",
                                           "1 fake-agent worker processes (worker_processes 1)"],
        "tarnwell uds default": ["3 workers (proxy.threads 3)",
                                 "1 tarnwell-agent threads (--threads 1)"],
        "tarnwell uds pool 64": ["3 workers (proxy.threads 3)",
                                 "1 tarnwell-agent threads (--threads 1)"],
        "tarnwell tcp pool 64": ["3 workers (proxy.threads 3)",
                                 "1 tarnwell-agent threads (--threads 1)"],
    }
    for label, parts in want.items():
        m = re.search(rf"^  {re.escape(label)}: (.*)$", out, re.M)
        if not m:
            failures.append(f"no set-up line for {label}:\n{out}")
            continue
        for part in parts + [f"; CPUs {peer_cpus}"]:
            if part not in m.group(1):
                failures.append(f"{label}: {m.group(1)!r} lacks {part!r}")
    for line in (f"backend: 1 worker processes; CPUs {rest}", f"wrk: CPUs {rest}"):
        if f"  {line}\n" not in out:
            failures.append(f"no line {line!r} in:\n{out}")
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proxy", required=True)
    ap.add_argument("--agent", required=True)
    args = ap.parse_args()
    failures = []
    cpu_lists(failures)
    refusals(failures)
    ran = set_up(failures, args.proxy, args.agent)
    for failure in failures:
        print(f"FAIL: {failure}")
    if failures:
        return 1
    return 0 if ran else SKIP


if __name__ == "__main__":
    sys.exit(main())
