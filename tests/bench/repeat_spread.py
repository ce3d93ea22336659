#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""How much -repeat narrows the spread of a figure on this machine (run by
hand, not a test): K separate runs of `torvane -json -repeat 1` and K of
`-repeat 5`, alternating so that a slow drift of the machine falls on both,
then for each headline figure its median, range and relative spread (the
median absolute deviation over the median, as the report's own ±) across the
K runs of each kind.

Run it on a quiet machine (load average under about 1.5): it warns at the
start when the load is higher and records the load before every run. Each
run measures for real (a -repeat 5 run takes about five times as long as a
single one); -skip-gpu and -skip-ai are passed unless --with-devices.

Usage: repeat_spread.py [--bin build/torvane] [--runs K] [--workdir DIR]
                        [--with-devices] [--json-out FILE]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

FIGURES = [
    ("cpu", "single_core_fp_gflops", "single-core FP", "GFLOPS"),
    ("cpu", "all_core_fp_gflops", "all-core FP", "GFLOPS"),
    ("cpu", "all_core_int_gops", "integer", "Gops/s"),
    ("memory", "copy_mib_s", "copy", "MiB/s"),
    ("memory", "triad_mib_s", "triad", "MiB/s"),
    ("memory", "pointer_chase_ns", "chase", "ns"),
    ("disk", "sequential_write_mib_s", "sequential write", "MiB/s"),
    ("disk", "sequential_read_mib_s", "sequential read", "MiB/s"),
    ("disk", "random_read_us", "random read", "us"),
    ("disk", "sync_write_us", "sync write", "us"),
]


def spread_percent(values):
    """100 x median(|x - m|) / m, the definition the report's ± uses."""
    m = statistics.median(values)
    if m == 0:
        return 0.0
    return 100 * statistics.median(abs(v - m) for v in values) / m


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def one_run(binary, repeat, workdir, devices):
    cmd = [binary, "-json", "-repeat", str(repeat), "-workdir", workdir]
    if not devices:
        cmd += ["-skip-gpu", "-skip-ai"]
    load = load_average()
    start = time.monotonic()
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out), load, time.monotonic() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default="build/torvane")
    ap.add_argument("--runs", type=int, default=5, help="K: runs of each kind (default 5)")
    ap.add_argument("--workdir", default=None, help="the disk stage's directory (default: a new one under /var/tmp)")
    ap.add_argument("--with-devices", action="store_true", help="do not pass -skip-gpu -skip-ai")
    ap.add_argument("--json-out", help="also write every run's figures and loads here")
    args = ap.parse_args()

    if load_average() > 1.5:
        print(f"warning: load average {load_average():.2f} is above 1.5; the figures will not describe a quiet machine",
              file=sys.stderr)
    workdir = args.workdir or tempfile.mkdtemp(prefix="torvane-repeat-bench-", dir="/var/tmp")
    runs = {1: [], 5: []}
    for k in range(args.runs):
        for repeat in (1, 5):
            report, load, seconds = one_run(args.bin, repeat, workdir, args.with_devices)
            runs[repeat].append({"load": load, "seconds": seconds,
                                 "figures": {f"{s}.{k2}": report[s][k2] for s, k2, _, _ in FIGURES}})
            print(f"run {k + 1}/{args.runs} -repeat {repeat}: {seconds:.1f} s, load at start {load:.2f}",
                  file=sys.stderr)
    if not args.workdir:
        os.rmdir(workdir)

    print(f"{args.runs} runs of each kind; spread = 100 x MAD / median across the runs' headline figures\n")
    print(f"{'figure':18} {'unit':7} {'-repeat 1: median':>18} {'range':>21} {'spread':>7}"
          f" {'-repeat 5: median':>18} {'range':>21} {'spread':>7}")
    for s, k2, label, unit in FIGURES:
        cols = []
        for repeat in (1, 5):
            vals = [r["figures"][f"{s}.{k2}"] for r in runs[repeat] if r["figures"][f"{s}.{k2}"] > 0]
            if not vals:
                cols.append(f"{'not measured':>18} {'':>21} {'':>7}")
                continue
            cols.append(f"{statistics.median(vals):18.1f} {min(vals):10.1f}-{max(vals):<10.1f}"
                        f" {spread_percent(vals):6.1f}%")
        print(f"{label:18} {unit:7} {cols[0]} {cols[1]}")
    for repeat in (1, 5):
        secs = [r["seconds"] for r in runs[repeat]]
        loads = [r["load"] for r in runs[repeat]]
        print(f"\n-repeat {repeat}: median run time {statistics.median(secs):.1f} s,"
              f" load at start {min(loads):.2f} to {max(loads):.2f}", end="")
    print()
    if args.json_out:
        with open(args.json_out, "w") as f:
            json.dump(runs, f, indent=2)


if __name__ == "__main__":
    main()
