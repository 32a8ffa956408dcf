#!/usr/bin/env bash
# Installs what is missing, builds every program into build/release/bin, starts a local zarnexd on
# 127.0.0.1:1096 (first start: a data folder under the user's data directory, an account for the current
# user with a generated password stored as the client's ExpectedPassword, and example jobs), then the client.
# The server stops when the client ends.
#   ZARNEX_PORT   another port for the local server (when 1096 is taken); type it in the login dialog
#   ZARNEX_BUILD  another build folder (default build/release)
#   ZARNEXD_DATA  another data folder for the server
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARNEX_BUILD:-$here/build/release}
port=${ZARNEX_PORT:-1096}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The client logs in to whatever answers on the port, so a server that is not this script's own (an installed
# service, one left running, another user's) would take its logins. Say so before anything is built.
if listening "$port"; then
  who=$(ss -Hltnp "sport = :$port" 2>/dev/null | grep -o 'users:(("[^"]*",pid=[0-9]*' | head -1 |
    sed 's/users:(("\([^"]*\)",pid=\([0-9]*\)/\1, pid \2/' || true)
  echo "run.sh: 127.0.0.1:$port is taken${who:+ ($who)}: that is not the server this script starts, and the" >&2
  echo "run.sh: client would log in there. Stop it (an installed service: sudo systemctl stop zarnexd), or run" >&2
  echo "run.sh: ZARNEX_PORT=$((port + 1)) ./scripts/run.sh and type that port in the login dialog." >&2
  exit 1
fi

"$here/scripts/deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARNEX_BUILD_TESTS=OFF -DZARNEX_BUILD_BENCH=OFF
cmake --build "$build" --parallel "$(nproc)"
bin=$build/bin
echo "The programs (zarnexd, zarnexctl, zarnex-client, ...) are in $bin; to use them from this shell:"
echo "export PATH=\"$bin:\$PATH\""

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
  "$bin/zarnexd" init --data "$data" --user "$user" --password-file - | "$bin/zarnex-set-password"
fi

# A server started as root runs jobs as an unprivileged user.
runas=()
[ "$(id -u)" -ne 0 ] || runas=(--run-as nobody)
"$bin/zarnexd" --data "$data" --listen "127.0.0.1:$port" "${runas[@]}" >>"$data/zarnexd.log" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null; wait 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do
  listening "$port" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
# Only a server that is ours and answering is one to log in to.
if ! kill -0 "$server_pid" 2>/dev/null || ! listening "$port"; then
  echo "run.sh: the local zarnexd did not start; the end of $data/zarnexd.log says why:" >&2
  tail -5 "$data/zarnexd.log" >&2
  exit 1
fi
echo "zarnexd (pid $server_pid) serves $data on 127.0.0.1:$port; its log: $data/zarnexd.log"
"$bin/zarnex-client"
