#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The regression marks on a simulated fleet (run by hand, not a test): builds
# the simulation against the server's detector and runs it on real quiet
# reports. Its figures do not depend on the machine's load.
#
# Usage: tests/bench/regression_sim.sh [BUILD_DIR] [simulation flags...]
#   e.g. tests/bench/regression_sim.sh build --seeds 10
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
[ $# -gt 0 ] && shift
cmake --build "$build" --target torvane_regression_sim -j2 >/dev/null
real=${TORVANE_REAL_REPORT:-/work/real-run.json}
reports="$root/tests/fixtures/reports/01-first.json $root/tests/fixtures/reports/02-conditions.json"
[ -f "$real" ] && reports="$real $reports"
# shellcheck disable=SC2086
exec "$build/torvane_regression_sim" "$@" $reports
