#!/usr/bin/env bash
# Installs what is missing, builds torvane and runs it with the given flags.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTORVANE_TESTS=OFF >/dev/null
cmake --build build/release --target torvane -j"$(nproc)" >/dev/null
exec build/release/torvane "$@"
