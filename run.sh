#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds torvane and runs it with the given flags.
# The build is silent when there is nothing to rebuild (scripts/build.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
# One line per step that had work to do; "running" follows only those.
TORVANE_SETUP_NOTE=$(mktemp)
export TORVANE_SETUP_NOTE
trap 'rm -f "$TORVANE_SETUP_NOTE"' EXIT
scripts/deps.sh
scripts/build.sh torvane
if [[ -s "$TORVANE_SETUP_NOTE" ]]; then echo "running build/release/torvane" >&2; fi
rm -f "$TORVANE_SETUP_NOTE"
unset TORVANE_SETUP_NOTE
exec build/release/torvane "$@"
