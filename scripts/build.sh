#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds one target of the release tree (build/release) for ./run.sh and
# ./serve.sh. A build that has work to do says so in one line on standard
# error and keeps its output in build/release/build.log; one with nothing to
# do is silent; a failed one shows the log's last compiler messages.
# Usage: scripts/build.sh TARGET
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
target=$1
mkdir -p build/release
log=build/release/build.log
announced=0
announce() {
  if ((!announced)); then
    echo "building $target in build/release (log: $log; later runs reuse it)" >&2
    if [[ -n "${TORVANE_SETUP_NOTE:-}" ]]; then echo built >>"$TORVANE_SETUP_NOTE"; fi
    announced=1
  fi
}
[[ -f build/release/CMakeCache.txt ]] || announce
if ! cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTORVANE_TESTS=OFF >"$log" 2>&1; then
  echo "configuring failed; the last lines of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
# A step that compiles, links or generates means there is work: an
# up-to-date build prints nothing but "Built target" lines.
if ! cmake --build build/release --target "$target" -j"$(nproc)" 2>&1 | tee -a "$log" | {
  while IFS= read -r line; do
    if [[ "$line" =~ ^\[\ *[0-9]+%\]\ (Building|Linking|Generating) ]]; then announce; fi
  done
}; then
  echo "build failed; the last messages in $log:" >&2
  grep -v -E '^\[ *[0-9]+%\] ' "$log" | tail -n 40 >&2 || true
  exit 1
fi
