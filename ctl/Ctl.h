#pragma once
// zarnexctl: zarnexd's command-line client. Exit codes: 0 done, 1 the server refused or the work failed,
// 2 bad usage, 3 the server cannot be reached; `run --wait` and `run --follow` exit with the job's own code.
#include <iosfwd>

namespace ctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreachable = 3;

int runCtl(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err);

} // namespace ctl
