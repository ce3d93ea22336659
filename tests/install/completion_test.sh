#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The bash completions: registered for both programs, offering exactly the
# programs' flags, directories only after -workdir, files after the server's
# file flags, and nothing where torvane stops reading flags.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_tools groff

completions=$TORVANE_SOURCE_DIR/dist/completion
source "$completions/torvane" || fail "sourcing the torvane completion failed"
source "$completions/torvane-server" || fail "sourcing the torvane-server completion failed"
[[ $(complete -p torvane 2>&1) == "complete -F _torvane torvane" ]] || fail "torvane: $(complete -p torvane 2>&1)"
[[ $(complete -p torvane-server 2>&1) == "complete -F _torvane_server torvane-server" ]] ||
  fail "torvane-server: $(complete -p torvane-server 2>&1)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/alpha" "$work/alps" "$work/al dir"
touch "$work/alpine.txt"
cd "$work" || exit 1

# Runs a completion function on the given words (the last is the one being
# completed, split at "=" as bash does) and prints the candidates sorted.
candidates() {
  local fn=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  "$fn"
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | paste -sd' '
}

all_flags=$(torvane_usage_flags | sort | paste -sd' ')
all_long=$(torvane_usage_flags | sed 's/^-/--/' | sort | paste -sd' ')
[[ -n $all_flags ]] || fail "no flags in torvane's usage text"

# words (space-separated; "_" stands for an empty word) | expected
while IFS='|' read -r words expected; do
  [[ -z $words ]] && continue
  read -ra w <<<"$words"
  w=("${w[@]/#_/}")
  expected=${expected/ALL_LONG/$all_long}
  expected=${expected/ALL/$all_flags}
  got=$(candidates _torvane torvane "${w[@]}")
  [[ $got == "$expected" ]] || fail "torvane ${words}: got [$got], want [$expected]"
done <<'CASES'
_|ALL
-|ALL
--|ALL_LONG
-wor|-workdir
--sk|--skip-ai --skip-gpu
-workdir al|al dir alpha alps
--workdir al|al dir alpha alps
-workdir _|al dir alpha alps
-workdir =|al dir alpha alps
-workdir = al|al dir alpha alps
-json -workdir al|al dir alpha alps
-server _|
-delete _|
-del|-delete
-repeat _|1 10 3 5
-repeat =|1 10 3 5
--repeat 1|1 10
-repeat 3 -s|-server -skip-ai -skip-gpu -submit
-server = ht|
-server -json -|ALL
-json =|false true
-red|-redact
-unl|-unlisted
-redact =|false true
-skip-gpu = t|true
-json = false -s|-server -skip-ai -skip-gpu -submit
-workdir = alpha -v|-version
run -|
run -workdir al|
-json run -|
-- -|
- -|
CASES

server_man_flags=$(groff -man -Tutf8 -P-cbou -rLL=4000n "$TORVANE_BUILD_DIR/man/torvane-server.8" 2>/dev/null |
  sed -n '/^OPTIONS$/,/^[A-Z]/p' | grep -o -- '--[a-z][a-z0-9-]*' | sort -u | paste -sd' ')
[[ -n $server_man_flags ]] || fail "no flags in torvane-server(8)"
[[ $(candidates _torvane_server torvane-server --) == "$server_man_flags" ]] ||
  fail "torvane-server completion flags [$(candidates _torvane_server torvane-server --)] are not those of torvane-server(8) [$server_man_flags]"
if [[ -n ${TORVANE_SERVER_BIN:-} ]]; then
  help=$(server_help_flags | paste -sd' ')
  [[ $(candidates _torvane_server torvane-server --) == "$help" ]] ||
    fail "torvane-server completion flags are not those of --help [$help]"
fi

while IFS='|' read -r words expected; do
  [[ -z $words ]] && continue
  read -ra w <<<"$words"
  w=("${w[@]/#_/}")
  got=$(candidates _torvane_server torvane-server "${w[@]}")
  [[ $got == "$expected" ]] || fail "torvane-server ${words}: got [$got], want [$expected]"
done <<'CASES'
--tls|--tls-cert --tls-key
--database al|al dir alpha alpine.txt alps
--tls-key = al|al dir alpha alpine.txt alps
--tls-cert =|al dir alpha alpine.txt alps
--threads _|
--listen = 1|
--listen = 1:8 --m|--max-body
--database x --r|--rate-limit --read-limit --regression-confirm --regression-min-effect --regression-min-runs --regression-noise-floor --regression-suspect --regression-window
--read-limit =|
CASES

finish
