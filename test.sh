#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds everything and runs all tests: the release
# build (every label) and the sanitizer build (the unit tests and the server
# suite).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
scripts/deps.sh packages.txt packages-test.txt
jobs=$(nproc)
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Release -DTORVANE_TESTS=ON >/dev/null
cmake --build build/test -j"$jobs"
(cd build/test && ctest --output-on-failure -j"$jobs")
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DTORVANE_TESTS=ON -DTORVANE_SANITIZE=ON >/dev/null
cmake --build build/asan -j"$jobs"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$jobs" -L 'unit|server')
if [[ -x tests/extra.sh ]]; then tests/extra.sh; fi
echo "all tests passed"
