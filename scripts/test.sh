#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
# Line tables only (-g1): the sanitizers' reports keep their files and lines, the build stays a third the size.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARNEX_TEST_BUILD:-$here/build/test}
"$here/scripts/deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARNEX_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1
cmake --build "$build" --parallel "$(nproc)"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
cd "$build"
# Each line fits a 120-column terminal (the full test names are in Testing/Temporary/LastTest.log).
ctest --output-on-failure --parallel "$(nproc)" --timeout 300 | "$here/scripts/fit-ctest-lines.sh" 120
