#!/usr/bin/env bash
# Fits ctest's progress lines into a terminal's width (default 120 columns): ctest pads every name to the
# longest one, and some test names are long. A name that does not fit keeps its start and its end with a
# "~" between them; other lines (a failed test's output) pass unchanged. The full names stay in
# Testing/Temporary/LastTest.log.
#   ctest ... | fit-ctest-lines.sh [WIDTH]
width=${1:-120}
exec awk -v width="$width" '
function fit(name, room,   keep) {
    if (room < 24) room = 24
    if (length(name) <= room) return name
    keep = int((room - 1) / 2)
    return substr(name, 1, room - 1 - keep) "~" substr(name, length(name) - keep + 1)
}
function dots(n,   s) { s = ""; while (n-- > 0) s = s "."; return s }
match($0, /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /) {
    head = substr($0, 1, RLENGTH)
    rest = substr($0, RLENGTH + 1)
    if (match(rest, / \.+/)) {
        name = substr(rest, 1, RSTART - 1)
        status = substr(rest, RSTART + RLENGTH)
        sub(/^ +/, "", status)
        name = fit(name, width - length(head) - length(status) - 5)
        pad = width - length(head) - length(name) - length(status) - 2
        if (pad < 3) pad = 3
        print head name " " dots(pad) " " status
        fflush()
        next
    }
}
match($0, /^ *Start +[0-9]+: /) {
    print substr($0, 1, RLENGTH) fit(substr($0, RLENGTH + 1), width - RLENGTH)
    fflush()
    next
}
{ print; fflush() }
'
