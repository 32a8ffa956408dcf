#pragma once
// zarnexctl: zarnexd's command-line client. Exit codes: 0 done, 1 the server refused or the work failed,
// 2 bad usage, 3 the server cannot be reached, 130 stopped by Ctrl+C. `run --wait` and `run --follow` exit
// with the job's own code when it failed with one, and with a code of their own when it did not.
#include <iosfwd>

namespace ctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreachable = 3;
inline constexpr int kExitRunFailed = 123;    // the run failed without an exit code (killed, interrupted)
inline constexpr int kExitRunTimedOut = 124;  // the run ran past the job's TIMEOUT
inline constexpr int kExitRunCancelled = 125; // the run was cancelled
inline constexpr int kExitInterrupted = 130;  // Ctrl+C while following: the run goes on

int runCtl(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err);

} // namespace ctl
