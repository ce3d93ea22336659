#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The systemd units as cmake --install writes them: hardened as promised,
# accepted by systemd-analyze verify (programs and manual pages found), and
# rated by systemd-analyze security.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_tools systemd-analyze man

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
out=$(cmake --install "$TORVANE_BUILD_DIR" --prefix "$prefix" 2>&1) || { fail "cmake --install failed: $out"; finish; }
units=$prefix/lib/systemd/system

# Settings each unit must carry, one "unit|setting" per line.
required="torvane-submit.timer|OnCalendar=*-*-* 02:00:00
torvane-submit.timer|RandomizedDelaySec=2h
torvane-submit.timer|WantedBy=timers.target
torvane-submit.service|Type=oneshot
torvane-submit.service|EnvironmentFile=/etc/default/torvane-submit
torvane-submit.service|StateDirectory=torvane-submit
torvane-submit.service|SupplementaryGroups=render video
torvane-submit.service|LoadCredential=torvane-token:/etc/torvane/submit-token
torvane-submit.service|SetCredential=torvane-token:\\n"
hardening="DynamicUser=yes
NoNewPrivileges=yes
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
CapabilityBoundingSet=
RestrictNamespaces=yes
SystemCallFilter=@system-service"
while IFS= read -r s; do required+=$'\n'"torvane-submit.service|$s"; done <<<"$hardening"
if [[ -n ${TORVANE_SERVER_BIN:-} ]]; then
  required+="
torvane-server.service|EnvironmentFile=-/etc/default/torvane-server
torvane-server.service|StateDirectory=torvane-server
torvane-server.service|Restart=on-failure
torvane-server.service|RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6
torvane-server.service|PrivateDevices=yes
torvane-server.service|MemoryDenyWriteExecute=yes
torvane-server.service|WantedBy=multi-user.target"
  while IFS= read -r s; do required+=$'\n'"torvane-server.service|$s"; done <<<"$hardening"
fi
while IFS='|' read -r unit setting; do
  [[ -f $units/$unit ]] || { fail "$unit is not installed"; continue; }
  grep -qxF -- "$setting" "$units/$unit" || fail "$unit lacks $setting"
done <<<"$required"
# The nightly run submits to the configured server, never to the default.
grep -q '^ExecStart=.* -submit -server ${TORVANE_SERVER_URL} ' "$units/torvane-submit.service" ||
  fail "torvane-submit.service does not pass TORVANE_SERVER_URL to -server"
# Three repetitions unless TORVANE_FLAGS, which follows, says otherwise.
grep -q '^ExecStart=.* -repeat 3 \$TORVANE_FLAGS$' "$units/torvane-submit.service" ||
  fail "torvane-submit.service does not run -repeat 3 ahead of TORVANE_FLAGS"
# The submit token never comes from an environment file that others may read.
grep -q 'TORVANE_TOKEN' "$units/torvane-submit.service" &&
  fail "torvane-submit.service names TORVANE_TOKEN; the token is a credential"
grep -qx 'ExecStartPre=/usr/bin/test -n ${TORVANE_SERVER_URL}' "$units/torvane-submit.service" ||
  fail "torvane-submit.service does not refuse an empty TORVANE_SERVER_URL"

list=("$units"/*)
# verify looks up the Documentation= pages with man.
out=$(cd "$units" && MANPATH=$prefix/share/man: systemd-analyze verify "${list[@]##*/}" 2>&1) ||
  fail "systemd-analyze verify failed"
[[ -z $out ]] || fail "systemd-analyze verify says:"$'\n'"$out"

# Exposure as systemd rates it (0 = locked down, 10 = fully exposed).
for pair in torvane-submit.service:3.0 torvane-server.service:2.0; do
  unit=${pair%%:*} limit=${pair##*:}
  [[ -f $units/$unit ]] || continue
  level=$(systemd-analyze security --offline=true --no-pager "$units/$unit" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  if [[ -z $level ]]; then
    fail "systemd-analyze security gave no rating for $unit:"$'\n'"$(systemd-analyze security --offline=true --no-pager "$units/$unit" 2>&1 | tail -n 5)"
  elif awk -v l="$level" -v m="$limit" 'BEGIN { exit !(l > m) }'; then
    fail "$unit: exposure level $level is above $limit"
  else
    echo "$unit: exposure level $level"
  fi
done

finish
