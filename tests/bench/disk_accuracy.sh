#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Accuracy of the disk stage: its four figures beside fio's for the same
# work directory, file size and access pattern, and the ratios torvane/fio.
#   tests/bench/disk_accuracy.sh [WORK_DIR] [BUILD_DIR]
# fio settings matching the stage: direct=1, psync, queue depth 1;
#   sequential write of the file in 1 MiB blocks ending with a sync, and a
#   sequential 1 MiB read of it; 2048 random 4 KiB reads; 96 random 4 KiB
#   writes each followed by fdatasync (latency = write + sync).
# Targets: sequential figures within 15% of fio, latencies within 20%.
# Run by hand on a quiet machine: one run of each, nothing else.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
workdir=$(realpath "${1:-.}")
build=$(realpath "${2:-$root/build}")

if ! command -v fio >/dev/null; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  $sudo apt-get install -y -qq fio >/dev/null
fi
command -v python3 >/dev/null || { echo "python3 is needed to read fio's JSON" >&2; exit 1; }

cmake --build "$build" --target torvane_disk_bench -j2 >/dev/null

echo "== conditions: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(df -T "$workdir" | awk 'NR == 2 { print $2 " on " $1 }')"
echo "== torvane disk stage in $workdir"
tv=$("$build/torvane_disk_bench" "$workdir")
echo "$tv"
field() { awk -v k="$1" '$1 == k { print $2 }' <<<"$tv"; }
size=$(field file_size_bytes)
[[ $(field direct_io) == 1 ]] || echo "note: the stage did not get O_DIRECT here; fio's direct=1 may fail or differ"

file="$workdir/.fio-disk-accuracy.$$"
trap 'rm -f "$file"' EXIT
rm -f "$file"
common=(--filename="$file" --size="$size" --direct=1 --ioengine=psync --iodepth=1 --numjobs=1
        --fallocate=none --output-format=json)
fio_json() { fio "${common[@]}" "$@"; }

echo "== fio in $workdir (size $size bytes, fio $(fio --version))"
seqw=$(fio_json --name=seqwrite --rw=write --bs=1M --end_fsync=1)
seqr=$(fio_json --name=seqread --rw=read --bs=1M)
randr=$(fio_json --name=randread --rw=randread --bs=4k --number_ios=2048)
syncw=$(fio_json --name=syncwrite --rw=randwrite --bs=4k --fdatasync=1 --number_ios=96)

python3 - "$seqw" "$seqr" "$randr" "$syncw" <<PY
import json, sys
seqw, seqr, randr, syncw = (json.loads(a)["jobs"][0] for a in sys.argv[1:])
mib = 1048576
fio = {
    "sequential_write_mib_s": seqw["write"]["bw_bytes"] / mib,
    "sequential_read_mib_s": seqr["read"]["bw_bytes"] / mib,
    "random_read_us": randr["read"]["lat_ns"]["mean"] / 1000,
    # Each write and its fdatasync are reported apart; the stage times them together.
    "sync_write_us": (syncw["write"]["lat_ns"]["mean"] + syncw["sync"]["lat_ns"]["mean"]) / 1000,
}
tv = dict(line.split(" ", 1) for line in """$tv""".splitlines() if " " in line)
targets = {"sequential_write_mib_s": 0.15, "sequential_read_mib_s": 0.15, "random_read_us": 0.20, "sync_write_us": 0.20}
print(f"{'figure':<24}{'torvane':>12}{'fio':>12}{'ratio':>8}  target")
for k, tol in targets.items():
    t, f = float(tv[k]), fio[k]
    r = t / f if f else float("nan")
    verdict = "within" if abs(r - 1) <= tol else "OUTSIDE"
    print(f"{k:<24}{t:>12.1f}{f:>12.1f}{r:>8.3f}  {verdict} ±{int(tol * 100)}%")
PY
