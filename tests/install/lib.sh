# SPDX-License-Identifier: Apache-2.0
# Shared by the install tests: failure reporting, visible skips, the tools
# the tests need, and the flags each program lists in its help text.
set -uo pipefail

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
skip() {
  echo "SKIP: $*"
  exit 77
}
# The tools a test runs belong to the test packages (scripts/packages-test.txt):
# one that is missing fails the test rather than leaving a part unchecked.
need_tools() {
  local tool missing=0
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { fail "$tool is not installed (scripts/packages-test.txt installs it)"; missing=1; }
  done
  ((missing == 0)) || finish
}
finish() {
  if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
  exit 0
}

# Compares two newline-separated sets; reports what only one side has.
same_set() {
  local what=$1 left=$2 right=$3
  local diff
  diff=$(diff <(sort -u <<<"$left") <(sort -u <<<"$right"))
  [[ -z "$diff" ]] || fail "$what differ (< first, > second):"$'\n'"$diff"
}

# torvane's usage text lists "  -name" or "  -name string" entries.
torvane_usage_flags() {
  "$TORVANE_BIN" -h 2>&1 | sed -n 's/^  \(-[a-z][a-z0-9-]*\).*/\1/p'
}

# torvane-server's --help lists its long options.
server_help_flags() {
  "$TORVANE_SERVER_BIN" --help 2>&1 | grep -o -- '--[a-z][a-z0-9-]*' | sort -u
}
