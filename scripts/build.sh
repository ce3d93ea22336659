#!/usr/bin/env bash
# Builds one target of the release tree (build/release) for ./run.sh and
# ./serve.sh. A build that has work to do says so on standard error and shows
# its progress there; one with nothing to do is silent; a failed one shows the
# compiler's messages. Usage: scripts/build.sh TARGET
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
target=$1
log=$(mktemp)
trap 'rm -f "$log"' EXIT
announced=0
announce() {
  if ((!announced)); then
    echo "building $target in build/release (progress below; later runs reuse it)" >&2
    announced=1
  fi
}
[[ -f build/release/CMakeCache.txt ]] || announce
if ! cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTORVANE_TESTS=OFF >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
# Only steps that compile, link or generate are shown: an up-to-date build
# prints nothing but "Built target" lines.
if ! cmake --build build/release --target "$target" -j"$(nproc)" 2>&1 | tee "$log" | {
  while IFS= read -r line; do
    if [[ "$line" =~ ^\[\ *[0-9]+%\]\ (Building|Linking|Generating) ]]; then
      announce
      echo "$line" >&2
    fi
  done
}; then
  echo "build failed:" >&2
  grep -v -E '^\[ *[0-9]+%\] ' "$log" >&2 || true
  exit 1
fi
