#!/usr/bin/env bash
# Walks the shell examples of Markdown files verbatim, as a new user types them once the README's build
# has run: every ```sh block, line by line (a line ending in \ goes on with the next), in one bash session
# per file, with `set -e`, from a fresh folder in which build/release is the build tree, under a fresh
# HOME, as an ordinary user (nobody, when run as root). A block right after a line
#     <!-- walk: skip REASON -->
# is left out (it starts the desktop client, builds a tree of its own, needs a certificate, ...). A command
# that fails stops the walk and names its file and line; what the session left running is ended.
#   walk.sh BUILD_DIR FILE.md...
# More files are walked by adding them to the ctest line in tests/readme/CMakeLists.txt.
set -euo pipefail
build=$(cd "$1" && pwd)
shift
[ -x "$build/bin/zarnexd" ] || { echo "walk: $build/bin/zarnexd is missing: is $build a build tree?" >&2; exit 1; }

# The session for one file: each command announced with its place, then run.
session() { # file
    awk -v file="$1" '
        /^<!-- walk: skip/ { skip = 1; next }
        /^```sh[[:space:]]*$/ && !inside { inside = 1; walked = !skip; skip = 0; next }
        /^```/ && inside { inside = 0; next }
        !inside { if ($0 !~ /^[[:space:]]*$/) skip = 0; next }
        !walked { next }
        {
            line = $0
            if (pending != "") { cmd = pending "\n" line } else { cmd = line; start = NR }
            if (line ~ /\\$/) { pending = cmd; next }
            pending = ""
            if (cmd ~ /^[[:space:]]*(#.*)?$/) next
            quoted = cmd
            gsub(/\047/, "\047\\\047\047", quoted)
            printf "walk_at %s:%d \047%s\047\n%s\n", file, start, quoted, cmd
        }' "$1"
}

work=$(mktemp -d)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
chmod 755 "$work"
failures=0
for md in "$@"; do
    name=$(basename "$(dirname "$md")")/$(basename "$md")
    home=$work/home-$(echo "$name" | tr '/.' '__')
    mkdir -p "$home/walk/build"
    ln -s "$build" "$home/walk/build/release"
    {
        echo 'set -euo pipefail'
        echo 'walk_at() { echo "walk: $1: $2" >&2; walk_place=$1; }'
        echo 'trap '\''echo "walk: FAILED at $walk_place" >&2'\'' ERR'
        # Whatever the examples started in the background ends with the session.
        echo 'trap '\''kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true'\'' EXIT'
        session "$md"
    } >"$home/session.sh"
    if [ "$(id -u)" -eq 0 ]; then
        chown -R nobody "$home"
        as=(runuser -u nobody --)
    else
        as=()
    fi
    echo "walk: $name" >&2
    if ! (cd "$home/walk" && "${as[@]}" env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
        USER=walker TERM=dumb ASAN_OPTIONS=detect_leaks=0 bash "$home/session.sh" </dev/null); then
        echo "walk: $name fails" >&2
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ] || exit 1
echo "walk: every example ran"
