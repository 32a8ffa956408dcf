#pragma once
// What the server sends to run a job's command on another host: a small /bin/sh wrapper, sent with the
// command, that needs nothing installed there but a POSIX shell and setsid.
//
// The wrapper starts the command as `/bin/sh -c COMMAND` in a session and process group of its own
// (setsid), with its standard input on /dev/null, and watches the channel's standard input meanwhile. When
// that input ends (the server sends end-of-file to end the run, or the connection is gone: the server
// stopped or died), it ends the command's group: SIGTERM, then SIGKILL a second later to what is left. The
// command's own end also ends what it left running in its group. The wrapper exits with the command's exit
// code once its group is gone, so the run's end on the server means that nothing of it runs any more.
#include <string>

namespace zarnexd {

// `text` quoted for a POSIX shell: in single quotes, each of its own written as '\''.
std::string shellQuoted(const std::string& text);

// The command line for the SSH exec request: the wrapper around `command`, started in `workDir` (empty:
// the user's home folder). It is read by the user's login shell, so it only execs /bin/sh with its
// arguments quoted.
std::string remoteCommand(const std::string& command, const std::string& workDir);

} // namespace zarnexd
