#pragma once
// Quor, the scheduler's script language: one call runs a whole script within limits.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

struct Limits {
    std::chrono::milliseconds timeLimit{60000};
    std::size_t maxOutput = 1 << 20;
    // False keeps a run to the pure functions (texts, numbers, dates, LogWrite, Fail): no file, folder,
    // program or Sleep. Such a script is refused at its first impure call, before anything runs.
    bool allowSideEffects = true;
};

struct Result {
    bool ok = false;
    std::string output;
    std::string error;
    int line = 0;
    bool timedOut = false; // the run was ended by Limits::timeLimit (a running program killed with it)
};

// Runs a whole script. Never throws. output is what the script wrote to the job log (LogWrite, Run's
// program output), error is a clear text naming the line ("line 12: RASDial is not available on this
// server") when !ok.
Result run(std::string_view script, const Limits& limits);

// Parses and checks a script (syntax, names, Dim before use, argument counts and kinds) without running
// any of it. ok is true when run() would start executing it.
Result check(std::string_view script);

struct FunctionInfo {
    std::string name;
    std::string arguments;
    std::string description;
    std::string example;
};
const std::vector<FunctionInfo>& functions(); // every library function, for the help book

// Functions of the scheduler's language that this server does not provide (dial-up, FTP, SQL, Telnet,
// mail); a script naming one is refused with that name and its line.
const std::vector<std::string>& unavailableFunctions();

} // namespace quor
