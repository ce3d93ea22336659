#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages: built by cpack from this build, with the expected
# contents and dependencies and no lintian error or warning; installed with
# dpkg -i, they work (torvane -version, man -w, completion, units); removed
# with dpkg -r, they leave nothing behind. Needs root; always removes what it
# installed.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

[[ $(id -u) -eq 0 ]] || skip "installing packages needs root"
need_tools cpack dpkg dpkg-deb dpkg-query dpkg-shlibdeps flock readelf tar lintian man systemd-analyze systemctl

# One package test at a time on this machine (several build trees may run it).
exec 9>/tmp/torvane-package-test.lock
flock -w 1800 9 || { fail "could not take /tmp/torvane-package-test.lock"; finish; }

work=$(mktemp -d)
cleanup_work() { rm -rf "$work"; }
trap cleanup_work EXIT

version=$TORVANE_PROGRAM_VERSION
packages=(torvane)
[[ -n ${TORVANE_SERVER_BIN:-} ]] && packages+=(torvane-server)

if ! out=$(cpack -G DEB --config "$TORVANE_BUILD_DIR/CPackConfig.cmake" -B "$work/out" 2>&1); then
  fail "cpack failed:"$'\n'"$out"
  finish
fi
debs=()
for p in "${packages[@]}"; do
  deb=$work/out/${p}_${version}_amd64.deb
  [[ -f $deb ]] || { fail "cpack made no $deb:"$'\n'"$out"; finish; }
  debs+=("$deb")
done
made=$(cd "$work/out" && ls ./*.deb | sed 's|^\./||' | sort)
same_set "packages made" "$(for p in "${packages[@]}"; do echo "${p}_${version}_amd64.deb"; done)" "$made"

# --- What the packages hold --------------------------------------------------
contents() { dpkg-deb --fsys-tarfile "$1" | tar -t | sed -n 's|^\./|/|p' | grep -v '/$' | sort; }
expect_client="/usr/bin/torvane
/usr/lib/systemd/system/torvane-submit.service
/usr/lib/systemd/system/torvane-submit.timer
/usr/share/bash-completion/completions/torvane
/usr/share/doc/torvane/changelog.Debian.gz
/usr/share/doc/torvane/copyright
/usr/share/man/man1/torvane.1.gz"
expect_server="/usr/bin/torvane-server
/usr/lib/systemd/system/torvane-server.service
/usr/share/bash-completion/completions/torvane-server
/usr/share/doc/torvane-server/changelog.Debian.gz
/usr/share/doc/torvane-server/copyright
/usr/share/man/man8/torvane-server.8.gz"
same_set "files of torvane_${version}_amd64.deb" "$expect_client" "$(contents "${debs[0]}")"
all_files=$expect_client
if ((${#debs[@]} > 1)); then
  same_set "files of torvane-server_${version}_amd64.deb" "$expect_server" "$(contents "${debs[1]}")"
  all_files+=$'\n'"$expect_server"
fi

# Depends must name the package of every library a program needs.
check_depends() {
  local deb=$1 program=$2 depends soname pkg
  depends=$(dpkg-deb -f "$deb" Depends)
  for soname in $(readelf -d "$program" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
    pkg=$(dpkg -S "*/x86_64-linux-gnu/$soname" 2>/dev/null | head -n1 | cut -d: -f1)
    [[ -n $pkg ]] || { fail "no package holds $soname, needed by $program"; continue; }
    [[ ", $depends," == *", $pkg "* || ", $depends," == *", $pkg,"* ]] ||
      fail "$(basename "$deb") does not depend on $pkg ($soname): [$depends]"
  done
}
depends=$(dpkg-deb -f "${debs[0]}" Depends)
[[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "torvane depends on more than libc6: [$depends]"
[[ $(dpkg-deb -f "${debs[0]}" Version) == "$version" ]] || fail "torvane's package version is not $version"
check_depends "${debs[0]}" "$TORVANE_BIN"
((${#debs[@]} > 1)) && check_depends "${debs[1]}" "$TORVANE_SERVER_BIN"

# Warnings that stay, each for a reason the README's Install section gives:
# prerm disables the units with systemctl, since deb-systemd-helper only
# undoes what it enabled itself.
allowed='^W: torvane(-server)?: maintainer-script-calls-systemctl \[prerm:[0-9]+\]$'
# lintian exits 1 when it finds an error tag (listed below) and 2 or more
# when it could not check at all: then no tag line means nothing.
lintian_out=$(lintian "${debs[@]}" 2>&1)
lintian_status=$?
((lintian_status <= 1)) || fail "lintian failed (exit status $lintian_status):"$'\n'"$lintian_out"
tags=$(grep -E '^[EW]: ' <<<"$lintian_out" | grep -Ev "$allowed")
[[ -z $tags ]] || fail "lintian:"$'\n'"$tags"

# --- Installed ---------------------------------------------------------------
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)
  [[ -z $status || $status == not-installed ]] || skip "$p is already on this machine ($status); not touching it"
done

# dpkg refuses at once while another dpkg or apt holds its lock: wait.
dpkg_waiting() {
  local out i
  for i in $(seq 1 120); do
    out=$(dpkg "$@" 2>&1) && return 0
    grep -qi 'lock' <<<"$out" || { echo "$out"; return 1; }
    sleep 5
  done
  echo "$out"
  return 1
}

# Every directory that holds or would hold a file of the packages, listed one
# level deep, plus the places where enabling units and dpkg keep state.
snapshot() {
  local dirs d
  dirs=$(while IFS= read -r f; do
    d=$(dirname "$f")
    while [[ $d != / ]]; do echo "$d"; d=$(dirname "$d"); done
  done <<<"$all_files" | sort -u)
  while IFS= read -r d; do [[ -d $d ]] && find "$d" -mindepth 1 -maxdepth 1; done <<<"$dirs"
  find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked 2>/dev/null
  find /var/lib/dpkg/info -name 'torvane*' 2>/dev/null
}
snapshot | sort >"$work/before"

remove_packages() {
  local installed=() p status
  for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)
    [[ -n $status && $status != not-installed ]] && installed+=("$p")
  done
  ((${#installed[@]})) || return 0
  dpkg_waiting -r "${installed[@]}" >/dev/null
}
trap 'remove_packages; cleanup_work' EXIT

# Slim Debian images keep manual pages out of every package; let ours in.
if ! out=$(dpkg_waiting --path-include='/usr/share/man/man[18]/torvane*' -i "${debs[@]}"); then
  fail "dpkg -i failed:"$'\n'"$out"
  finish
fi

[[ $(command -v torvane) == /usr/bin/torvane ]] || fail "torvane on PATH is [$(command -v torvane)]"
[[ $(/usr/bin/torvane -version 2>&1) == "$version" ]] || fail "torvane -version printed [$(/usr/bin/torvane -version 2>&1)]"
[[ $(man -w torvane 2>&1) == /usr/share/man/man1/torvane.1.gz ]] || fail "man -w torvane: $(man -w torvane 2>&1)"
if ((${#debs[@]} > 1)); then
  [[ $(man -w 8 torvane-server 2>&1) == /usr/share/man/man8/torvane-server.8.gz ]] ||
    fail "man -w 8 torvane-server: $(man -w 8 torvane-server 2>&1)"
fi
for p in "${packages[@]}"; do
  fn=_${p//-/_}
  got=$(bash --norc --noprofile -c "source /usr/share/bash-completion/completions/$p && complete -p $p" 2>&1)
  [[ $got == "complete -F $fn $p" ]] || fail "completion of $p after sourcing it: [$got]"
  # And found on demand by bash-completion itself, as a shell would.
  if [[ -f /usr/share/bash-completion/bash_completion ]]; then
    got=$(bash --norc --noprofile -c ". /usr/share/bash-completion/bash_completion; __load_completion $p; complete -p $p" 2>&1)
    [[ $got == "complete -F $fn $p" ]] || fail "bash-completion's loader did not find $p: [$got]"
  else
    fail "/usr/share/bash-completion/bash_completion is missing (bash-completion belongs to the test packages)"
  fi
done

units=()
for f in $all_files; do [[ $f == /usr/lib/systemd/system/* ]] && units+=("$f"); done
out=$(systemd-analyze verify "${units[@]}" 2>&1) || fail "systemd-analyze verify failed"
[[ -z $out ]] || fail "systemd-analyze verify says:"$'\n'"$out"
# An administrator enables the units; removing the package must undo that.
enable=(torvane-submit.timer)
((${#debs[@]} > 1)) && enable+=(torvane-server.service)
out=$(systemctl --no-reload enable "${enable[@]}" 2>&1) || fail "systemctl enable failed: $out"
[[ -L /etc/systemd/system/timers.target.wants/torvane-submit.timer ]] ||
  fail "enabling torvane-submit.timer made no link"

# --- Removed -----------------------------------------------------------------
if ! out=$(dpkg_waiting -r "${packages[@]}"); then
  fail "dpkg -r failed:"$'\n'"$out"
fi
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)
  [[ -z $status || $status == not-installed ]] || fail "$p is still known to dpkg after dpkg -r ($status)"
done
while IFS= read -r f; do
  [[ -e $f || -L $f ]] && fail "$f is still there after dpkg -r"
done <<<"$all_files"
snapshot | sort >"$work/after"
left=$(diff "$work/before" "$work/after")
[[ -z $left ]] || fail "dpkg -r left the file system changed (< before, > after):"$'\n'"$left"

finish
