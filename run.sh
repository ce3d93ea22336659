#!/usr/bin/env bash
# Installs what is missing, builds torvane and runs it with the given flags.
# The build is silent when there is nothing to rebuild (scripts/build.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
scripts/deps.sh
scripts/build.sh torvane
exec build/release/torvane "$@"
