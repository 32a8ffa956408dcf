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

# The same data folder that zarnexd uses by default ($ZARNEXD_DATA, else $XDG_DATA_HOME/zarnexd), so
# `zarnexd user list` and friends find this server's users without --data.
xdg=${XDG_DATA_HOME:-$HOME/.local/share}
data=${ZARNEXD_DATA:-${ZARNEX_DATA:-$xdg/zarnexd}}
# Earlier versions of this script kept the server in $XDG_DATA_HOME/zarnex/server: move it over once.
old=$xdg/zarnex/server
if [ -z "${ZARNEXD_DATA:-}${ZARNEX_DATA:-}" ] && [ -e "$old/jobs.db" ] && [ ! -e "$data" ]; then
  echo "moving the local server's data folder from $old to $data"
  mv "$old" "$data"
fi
user=$(id -un)
if [ ! -e "$data/jobs.db" ]; then
  # The generated password goes straight to the client's settings, never into a file.
  "$build/server/zarnexd" init --data "$data" --user "$user" --password-file - | "$build/app/zarnex-set-password"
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
