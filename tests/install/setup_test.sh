#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The set-up scripts behind ./run.sh and ./serve.sh: one line per step that
# has work, the package manager's and the compiler's output kept in a log,
# and the log's last lines shown only when a step fails.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_tools dpkg-query cmake cc

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
repo=$tmp/repo
mkdir -p "$repo/scripts" "$tmp/bin"
cp "$TORVANE_SOURCE_DIR/scripts/deps.sh" "$TORVANE_SOURCE_DIR/scripts/build.sh" "$repo/scripts/"

# Stand-ins for apt-get and sudo: 300 lines of output per call, a mark that
# apt-get ran, and the install's exit status in APT_STATUS.
cat >"$tmp/bin/apt-get" <<'SH'
#!/bin/sh
echo "$*" >>"$APT_CALLS"
i=0
while [ $i -lt 300 ]; do echo "Unpacking $i of $*"; i=$((i + 1)); done
[ "$1" = install ] && exit "${APT_STATUS:-0}"
exit 0
SH
printf '#!/bin/sh\nexec "$@"\n' >"$tmp/bin/sudo"
chmod +x "$tmp/bin/apt-get" "$tmp/bin/sudo"
export PATH="$tmp/bin:$PATH" APT_CALLS=$tmp/apt-calls
missing=torvane-no-such-package-for-this-test
echo "$missing" >"$repo/scripts/missing.txt"
echo bash >"$repo/scripts/present.txt"

# Nothing missing: no output and no apt-get.
out=$("$repo/scripts/deps.sh" present.txt 2>&1) || fail "deps.sh with nothing missing failed: $out"
[[ -z $out ]] || fail "deps.sh with nothing missing printed: $out"
[[ ! -e $APT_CALLS ]] || fail "deps.sh ran apt-get with nothing missing"

# An install that works: one line, the 600 lines of apt-get in the log.
err=$("$repo/scripts/deps.sh" missing.txt 2>&1 >/dev/null) || fail "deps.sh failed: $err"
[[ $err == "installing: $missing (log: build/deps.log)" ]] || fail "deps.sh said: $err"
[[ $(grep -c '^Unpacking' "$repo/build/deps.log") == 600 ]] || fail "deps.log lacks apt-get's output"

# An install that fails: the line, where the log is, and its last 25 lines.
if err=$(APT_STATUS=100 "$repo/scripts/deps.sh" missing.txt 2>&1 >/dev/null); then
  fail "deps.sh succeeded although apt-get failed"
fi
mapfile -t lines <<<"$err"
[[ ${#lines[@]} == 27 ]] || fail "a failed install printed ${#lines[@]} lines, not 27: $err"
[[ ${lines[1]} == "installing failed; the last lines of $repo/build/deps.log:" ]] || fail "no log path: ${lines[1]}"
[[ ${lines[26]} == "Unpacking 299 of install -y -q $missing" ]] || fail "not the log's last line: ${lines[26]}"

# A build with work says so in one line; one without work is silent; a
# failed one shows the compiler's message.
cat >"$repo/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(setup_probe C)
add_executable(torvane main.c)
CMAKE
echo 'int main(void) { return 0; }' >"$repo/main.c"
err=$("$repo/scripts/build.sh" torvane 2>&1 >/dev/null) || fail "build.sh failed: $err"
[[ $err == "building torvane in build/release (log: build/release/build.log; later runs reuse it)" ]] ||
  fail "build.sh said: $err"
[[ -x $repo/build/release/torvane ]] || fail "build.sh built nothing"
err=$("$repo/scripts/build.sh" torvane 2>&1 >/dev/null) || fail "a second build.sh failed: $err"
[[ -z $err ]] || fail "build.sh with nothing to do said: $err"
echo 'int main(void) { return undeclared_name; }' >"$repo/main.c"
if err=$("$repo/scripts/build.sh" torvane 2>&1 >/dev/null); then fail "build.sh succeeded on a broken source"; fi
[[ $err == *"build failed; the last messages in build/release/build.log:"* ]] || fail "no failure line: $err"
[[ $err == *undeclared_name* ]] || fail "the compiler's message is not shown: $err"
(($(wc -l <<<"$err") <= 42)) || fail "a failed build printed more than the log's tail: $err"
finish
