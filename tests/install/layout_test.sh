#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# cmake --install puts the programs, manual pages, completions and units
# under the chosen prefix, and nothing else; the units run the programs
# installed beside them.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expected="bin/torvane 755
lib/systemd/system/torvane-submit.service 644
lib/systemd/system/torvane-submit.timer 644
share/bash-completion/completions/torvane 644
share/man/man1/torvane.1.gz 644"
if [[ -n ${TORVANE_SERVER_BIN:-} ]]; then
  expected+="
bin/torvane-server 755
lib/systemd/system/torvane-server.service 644
share/bash-completion/completions/torvane-server 644
share/man/man8/torvane-server.8.gz 644"
fi

for mode in prefix destdir; do
  rm -rf "$work/root"
  if [[ $mode == prefix ]]; then
    prefix=$work/root/opt/tv
    out=$(cmake --install "$TORVANE_BUILD_DIR" --prefix "$prefix" 2>&1) || fail "cmake --install failed: $out"
    runtime_prefix=$prefix
  else
    prefix=$work/root/usr/local
    out=$(DESTDIR=$work/root cmake --install "$TORVANE_BUILD_DIR" --prefix /usr/local 2>&1) ||
      fail "cmake --install with DESTDIR failed: $out"
    runtime_prefix=/usr/local
  fi
  # Nothing may land outside the prefix.
  outside=$(find "$work/root" -mindepth 1 \( -type f -o -type l \) ! -path "$prefix/*")
  [[ -z $outside ]] || fail "$mode: installed outside the prefix: $outside"
  got=$(cd "$prefix" && find . \( -type f -o -type l \) -printf '%P %m\n' | sort)
  same_set "$mode: installed files" "$expected" "$got"

  cmp -s "$TORVANE_BIN" "$prefix/bin/torvane" || fail "$mode: bin/torvane is not the built torvane"
  for unit in "$prefix"/lib/systemd/system/*; do
    [[ -e $unit ]] || continue
    grep -q '@[A-Z_]*@' "$unit" && fail "$mode: $unit has an unfilled @VARIABLE@"
    exec_paths=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
    [[ $unit == *.timer ]] && continue
    [[ $exec_paths == "$runtime_prefix/bin/torvane" || $exec_paths == "$runtime_prefix/bin/torvane-server" ]] ||
      fail "$mode: $unit starts [$exec_paths], not a program under $runtime_prefix/bin"
  done
done

finish
