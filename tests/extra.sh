#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Run last by test.sh: a short fuzzing pass over every fuzz target, after
# replaying the crash inputs kept under tests/fuzz/regressions. Two targets
# run at a time, 30 s each by default (TORVANE_FUZZ_SECONDS).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
TORVANE_FUZZ_JOBS="${TORVANE_FUZZ_JOBS:-2}" tests/fuzz/run "${TORVANE_FUZZ_SECONDS:-30}"
