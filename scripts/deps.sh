#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that are missing from the given lists (names of
# files under scripts/, default packages.txt). Skips apt-get entirely when
# everything is present; uses sudo when not root. Says what it installs in one
# line; apt-get's own output goes to build/deps.log, whose last lines are
# shown only when the install fails.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lists=("$@")
((${#lists[@]})) || lists=(packages.txt)
missing=()
for list in "${lists[@]}"; do
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
  done < "$here/$list"
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  mkdir -p "$here/../build"
  log="$(cd "$here/.." && pwd)/build/deps.log"
  : >"$log"
  echo "installing: ${missing[*]} (log: build/deps.log)" >&2
  if [[ -n "${TORVANE_SETUP_NOTE:-}" ]]; then echo installed >>"$TORVANE_SETUP_NOTE"; fi
  # Nothing installed here is started: Debian's postgresql would create and
  # start a "main" cluster, and the tests start a cluster of their own. A
  # policy-rc.d that refuses every start stands for the install, unless the
  # system has its own.
  policy=/usr/sbin/policy-rc.d
  if [[ ! -e "$policy" ]]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    trap '$sudo rm -f "$policy"' EXIT
  fi
  if ! { $sudo apt-get update -q && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"; } \
    >>"$log" 2>&1; then
    echo "installing failed; the last lines of $log:" >&2
    tail -n 25 "$log" >&2
    exit 1
  fi
fi
