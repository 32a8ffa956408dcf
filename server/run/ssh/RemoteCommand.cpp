#include "server/run/ssh/RemoteCommand.h"

namespace zarnexd {
namespace {
// $1: the command, $2: the start folder. fd 3 is the channel's input, which only the watcher reads.
// end(): SIGTERM to the group, up to a second for it to go, then SIGKILL.
constexpr const char* kWrapper = R"(if [ -n "$2" ] && ! cd -- "$2" 2>/dev/null; then
  echo "cannot change to the start folder $2" >&2; exit 1
fi
end() {
  kill -s TERM -- "-$pid" 2>/dev/null || return 0
  i=0
  while kill -s 0 -- "-$pid" 2>/dev/null; do
    if [ "$i" -ge 10 ]; then kill -s KILL -- "-$pid" 2>/dev/null; return 0; fi
    sleep 0.1 2>/dev/null || sleep 1
    i=$((i + 1))
  done
}
exec 3<&0
setsid /bin/sh -c "$1" </dev/null 3<&- &
pid=$!
{ cat <&3 >/dev/null; end; } >/dev/null 2>&1 &
watcher=$!
exec 3<&-
wait "$pid"
rc=$?
end
kill "$watcher" 2>/dev/null
exit "$rc")";
} // namespace

std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'')
            out += "'\\''";
        else
            out += ch;
    }
    out += "'";
    return out;
}

std::string remoteCommand(const std::string& command, const std::string& workDir)
{
    return "exec /bin/sh -c " + shellQuoted(kWrapper) + " zarnexd-run " + shellQuoted(command) + " " +
           shellQuoted(workDir);
}

} // namespace zarnexd
