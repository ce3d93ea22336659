#!/usr/bin/env bash
# Installs what is missing, builds torvane-server and starts it with the given
# flags (torvane-server --help lists them). The build is silent when there is
# nothing to rebuild (scripts/build.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
scripts/deps.sh
scripts/build.sh torvane-server
exec build/release/torvane-server "$@"
