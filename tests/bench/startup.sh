#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Start-up time of `torvane -version`: runs it N times (default 200) and prints
# the mean and fastest wall time per start, beside /bin/true started the same
# way, so that the shell's own cost of starting a process can be told apart.
# A benchmark, not a test.
#   tests/bench/startup.sh [path/to/torvane] [N]
set -euo pipefail
bin=${1:-build/release/torvane}
n=${2:-200}
[[ -x "$bin" ]] || { echo "no executable at $bin (build it first, e.g. ./run.sh -version)" >&2; exit 1; }
[[ "$("$bin" -version)" == 2026.* ]] || { echo "$bin -version printed something unexpected" >&2; exit 1; }

measure() {  # label, command...
  local label=$1 total=0 best= t0 t1 d i
  shift
  for ((i = 0; i < n; i++)); do
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    d=$((t1 - t0))
    total=$((total + d))
    if [[ -z "$best" ]] || ((d < best)); then best=$d; fi
  done
  awk -v l="$label" -v t="$total" -v n="$n" -v b="$best" \
    'BEGIN { printf "%-18s %d runs, mean %.2f ms, fastest %.2f ms\n", l, n, t / n / 1e6, b / 1e6 }'
}

measure "/bin/true" /bin/true
measure "torvane -version" "$bin" -version
