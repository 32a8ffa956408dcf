#!/usr/bin/env bash
# Installs what is missing, builds, starts a local zarnexd on 127.0.0.1:1096 (first start: a data folder
# under the user's data directory, an account for the current user with a generated password stored as the
# client's ExpectedPassword, and example jobs), then the client. The server stops when the client ends.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARNEX_BUILD:-$here/build/release}
"$here/scripts/deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARNEX_BUILD_TESTS=OFF -DZARNEX_BUILD_BENCH=OFF
cmake --build "$build" --parallel "$(nproc)" --target zarnexd zarnexd-supervise zarnex-client zarnex-set-password

data=${ZARNEX_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/zarnex/server}
user=$(id -un)
if [ ! -e "$data/jobs.db" ]; then
  mkdir -p "$data"
  chmod 700 "$data"
  pwfile=$(mktemp "$data/.password.XXXXXX")
  "$build/server/zarnexd" init --data "$data" --user "$user" --password-file "$pwfile"
  "$build/app/zarnex-set-password" < "$pwfile"
  rm -f "$pwfile"
fi

server_pid=""
if ! (exec 3<>/dev/tcp/127.0.0.1/1096) 2>/dev/null; then
  # A server started as root runs jobs as an unprivileged user.
  runas=()
  [ "$(id -u)" -ne 0 ] || runas=(--run-as nobody)
  "$build/server/zarnexd" --data "$data" --listen 127.0.0.1:1096 "${runas[@]}" >>"$data/zarnexd.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 50); do
    (exec 3<>/dev/tcp/127.0.0.1/1096) 2>/dev/null && break
    sleep 0.1
  done
fi
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; wait 2>/dev/null || true' EXIT
"$build/app/zarnex-client"
