#!/usr/bin/env bash
# scripts/run.sh with its port taken by a server of another kind: it must stop at once with a line that
# says so, and build, start and log in to nothing.
#   run-foreign-port.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
listener=""
trap '[ -z "$listener" ] || kill "$listener" 2>/dev/null; rm -rf "$work"' EXIT
# A listener on a free port of its own, as an installed service or another user's server would be.
python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept(); c.close()
' >"$work/port" &
listener=$!
for _ in $(seq 1 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
status=0
ZARNEX_PORT=$port ZARNEX_BUILD=$work/build HOME=$work timeout 30 "$src/scripts/run.sh" >"$work/out" 2>&1 || status=$?
cat "$work/out"
[ "$status" -ne 0 ] || { echo "FAIL: run.sh went on with 127.0.0.1:$port taken"; exit 1; }
[ "$status" -ne 124 ] || { echo "FAIL: run.sh did not stop at once"; exit 1; }
grep -q "127.0.0.1:$port is taken" "$work/out" || { echo "FAIL: run.sh did not say the port is taken"; exit 1; }
grep -q "ZARNEX_PORT=" "$work/out" || { echo "FAIL: run.sh did not say how to choose another port"; exit 1; }
[ ! -e "$work/build" ] || { echo "FAIL: run.sh built before it looked at the port"; exit 1; }
echo "run.sh refuses a foreign server"
