#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The manual pages render without a single warning, and their OPTIONS
# sections list exactly the flags that the programs' help texts list.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

need_tools groff man gzip

man_dir=$TORVANE_BUILD_DIR/man
pages=("$man_dir/torvane.1" "$man_dir/torvane-server.8")

for page in "${pages[@]}"; do
  [[ -s $page && -s $page.gz ]] || { fail "$page or its .gz is missing"; continue; }
  cmp -s "$page" <(gzip -dc "$page.gz") || fail "$page.gz is not $page compressed"
  grep -q '@[A-Z_]*@' "$page" && fail "$page has an unfilled @VARIABLE@"
  warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
  [[ -z $warnings ]] || fail "groff -ww warns on $page:"$'\n'"$warnings"
  # The way lintian checks manual pages.
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man --warnings warns on $page:"$'\n'"$warnings"
done

# The flags tagged in a page's OPTIONS section. Lines are made very long so
# that every paragraph is one line and only tags start with a dash.
page_option_flags() {
  groff -man -Tutf8 -P-cbou -rLL=4000n "$1" 2>/dev/null |
    sed -n '/^OPTIONS$/,/^[A-Z]/p' |
    sed -n 's/^       \(-.*\)/\1/p' |
    while IFS= read -r tag; do
      tr ',' '\n' <<<"$tag" | sed -n 's/^ *\(-\{1,2\}[a-z][a-z0-9-]*\).*/\1/p'
    done
}

man_flags=$(page_option_flags "$man_dir/torvane.1")
[[ -n $man_flags ]] || fail "no flags found in torvane(1)"
usage_flags=$(torvane_usage_flags)
[[ -n $usage_flags ]] || fail "no flags found in torvane's usage text"
# -h and -help are the help request, which the usage text does not list.
same_set "flags of torvane -h and torvane(1)" "$usage_flags"$'\n-h\n-help' "$man_flags"

if [[ -n ${TORVANE_SERVER_BIN:-} ]]; then
  man_flags=$(page_option_flags "$man_dir/torvane-server.8" | grep -- '^--')
  help_flags=$(server_help_flags)
  [[ -n $help_flags ]] || fail "no flags found in torvane-server --help"
  same_set "flags of torvane-server --help and torvane-server(8)" "$help_flags" "$man_flags"
else
  echo "note: torvane-server is not part of this build; its flags were not compared"
fi

finish
