#!/usr/bin/env bash
# The server README builds the server's unit tests and then runs ctest's server and fuzz tests: every
# corpus replay ctest would run is built with them, so none of them is "Not Run".
#   fuzz-built.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
needs=$(ninja -C "$build" -t query tests/server/zarnexd_unit_tests | sed -n 's/^ *||* *//p')
missing=0
while read -r program; do
    [ -n "$program" ] || continue
    relative=${program#"$build"/}
    if ! grep -qxF "$relative" <<<"$needs"; then
        echo "FAIL: $relative (a ctest corpus test) is not built with zarnexd_unit_tests"
        missing=$((missing + 1))
    fi
done < <(ctest --test-dir "$build" --show-only=json-v1 -R _corpus |
    python3 -c 'import json, sys; [print(t["command"][0]) for t in json.load(sys.stdin)["tests"]]')
[ "$missing" -eq 0 ] || exit 1
echo "every corpus replay is built with the server's unit tests"
