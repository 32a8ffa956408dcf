#pragma once
// Runs a program of the build as a test does: to its end with its output caught, or started in the background
// with its standard streams where the caller says.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramResult {
    int exitCode = -1;  // -1 when it could not start or ended by a signal
    std::string output; // standard output and standard error, as they came
};

// Runs argv[0] (a path) to its end with `input` on its standard input. `environment` is the whole
// environment; unset, the program gets this process's.
ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input = {},
                         const std::optional<std::vector<std::string>>& environment = std::nullopt);

// Starts argv[0] with standard input from /dev/null and standard output and error on `outputFd`; no other
// descriptor of this process reaches it. The pid, or -1 when it could not start.
pid_t spawnProgram(const std::vector<std::string>& argv, int outputFd,
                   const std::optional<std::vector<std::string>>& environment = std::nullopt);

} // namespace testsupport
