#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The project is under the Apache License 2.0: the LICENSE file holds its
# text, each source file names it by its SPDX identifier near the top, and
# the Debian packages' copyright file names it.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$TORVANE_SOURCE_DIR" || fail "no source directory"

grep -q "Apache License" LICENSE && grep -q "Version 2.0, January 2004" LICENSE || fail "LICENSE is not the Apache License 2.0"
grep -q "^License: Apache-2.0$" dist/deb/copyright || fail "dist/deb/copyright does not name Apache-2.0"

# Source files: code, build and packaging scripts, units, manual pages and the
# style sheet; data (fixtures, corpora, frozen schemas, JSON) is not source.
# A clean checkout lists its files through git; an unpacked source tarball
# without .git through find.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files)
else
  files=$(find . -type f -not -path './build*' -not -path './.git/*' | sed 's#^\./##')
fi
checked=0
while IFS= read -r f; do
  case $f in
    tests/fixtures/* | tests/fuzz/corpus/* | tests/fuzz/regressions/* | tests/server/schemas/* | tests/fuzz/dict_*) continue ;;
    *.c | *.h | *.cpp | *.hpp | *.sh | *.py | *.cmake | */CMakeLists.txt | CMakeLists.txt | *.in | *.css | *.timer | \
      *.supp | scripts/* | dist/completion/* | dist/deb/*/prerm | .ci/run | tests/fuzz/run) ;;
    *) continue ;;
  esac
  case $f in dist/deb/changelog.in | *.txt.in) continue ;; esac
  [[ -f $f ]] || continue
  checked=$((checked + 1))
  head -n 3 "$f" | grep -q "SPDX-License-Identifier: Apache-2.0" || fail "$f: no SPDX-License-Identifier: Apache-2.0 in its first lines"
done <<<"$files"
((checked > 100)) || fail "only $checked source files found"
finish
