#!/usr/bin/env bash
# ctest's lines, as scripts/test.sh shows them, fit 120 columns, with this tree's longest test name.
#   ctest-lines.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
longest=$(ctest --test-dir "$build" -N | sed -nE 's/^ *Test +#[0-9]+: //p' | awk '{ print length($0), $0 }' |
    sort -n | tail -1 | cut -d' ' -f2-)
dots=$(printf '%*s' 200 '' | tr ' ' .)
sample="        Start 280: $longest
280/716 Test #280: $longest $dots   Passed   12.34 sec
281/716 Test #281: short_test:A.B $dots***Failed    0.20 sec
output of a failed test stays as it is"
fitted=$(printf '%s\n' "$sample" | "$src/scripts/fit-ctest-lines.sh" 120)
printf '%s\n' "$fitted"
wide=$(printf '%s\n' "$fitted" | head -3 | awk 'length($0) > 120' | wc -l)
[ "$wide" -eq 0 ] || { echo "FAIL: $wide line(s) wider than 120 columns"; exit 1; }
printf '%s\n' "$fitted" | grep -q 'Passed   12.34 sec$' || { echo "FAIL: the status was lost"; exit 1; }
printf '%s\n' "$fitted" | grep -q '^281/716 Test #281: short_test:A.B \.\.\.* \*\*\*Failed    0.20 sec$' ||
    { echo "FAIL: a short name was changed"; exit 1; }
printf '%s\n' "$fitted" | grep -qx 'output of a failed test stays as it is' || { echo "FAIL: output changed"; exit 1; }
grep -q 'fit-ctest-lines.sh' "$src/scripts/test.sh" || { echo "FAIL: scripts/test.sh does not fit its lines"; exit 1; }
echo "ctest lines fit 120 columns"
