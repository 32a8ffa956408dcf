#pragma once
// Runs an outside tool (sbatch, scontrol, ...) to its end: posix_spawn of an argument vector, no shell, its
// stdout and stderr kept apart, bounded by a time-out after which the tool's process group is killed.
#include <spawn.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "server/core/Result.h"

namespace zarnexd {

struct ToolOutput {
    int exitCode = 0;
    std::string out;
    std::string err;
};

struct ToolRequest {
    std::vector<std::string> argv; // argv[0] is the program's path (see findProgram)
    std::vector<std::string> env;  // NAME=VALUE, the whole environment the tool gets
    std::chrono::milliseconds timeout{30000};
    std::size_t maxOutput = 1 << 20; // of each stream; more is cut off at the end
};

// The tool's exit code and output when it exited on its own (whatever its code); fails when it cannot be
// started, is killed by a signal or outlives the time-out (it is then killed). The error names the tool
// and carries the end of its stderr.
Result<ToolOutput> runTool(const ToolRequest& req);

// A child about to be spawned gets a process group of its own (so it and all it starts can be ended
// together), no blocked signals and every signal at its default, whatever the server set for itself.
void inOwnGroupWithDefaultSignals(posix_spawnattr_t& attr);

// `name` when it holds a '/', else the first executable `name` on $PATH.
Result<std::string> findProgram(const std::string& name);

// The server's environment as NAME=VALUE lines, without the names `drop` starts with.
std::vector<std::string> currentEnvironment(const std::vector<std::string>& dropPrefixes = {});

} // namespace zarnexd
