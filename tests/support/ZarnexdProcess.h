#pragma once
// A real zarnexd for a test: the binary of this build on 127.0.0.1 and a free port, with a data folder of its
// own (or one the test gives), started, stopped with SIGTERM or killed with SIGKILL, and started again. What it
// writes on standard output and standard error goes to a log of its own, which a test can read and which is
// printed when the test failed.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Program.h"
#include "tests/support/TempDir.h"

namespace testsupport {

// The zarnexd binary of this build.
const char* zarnexdBinary();

// Runs the zarnexd binary as a command (`user add`, `init`, `backup`, ...) to its end.
ProgramResult runZarnexd(const std::vector<std::string>& args, const std::string& input = {},
                         const std::optional<std::vector<std::string>>& environment = std::nullopt);

struct ZarnexdOptions {
    // The data folder; empty: a temporary one of its own, removed with it.
    std::string data;
    // Given after --data, --listen 127.0.0.1:0 and --allow-root-jobs (the tests run as whoever runs them,
    // root in CI), e.g. {"--store", url}.
    std::vector<std::string> arguments;
    // The whole environment of the server and of addUser; unset: this process's.
    std::optional<std::vector<std::string>> environment;
    std::string binary = zarnexdBinary();
    // How long start() waits for the server to listen.
    std::chrono::seconds startLimit{60};
};

class ZarnexdProcess {
public:
    explicit ZarnexdProcess(ZarnexdOptions options = {});
    // Stops the server (SIGTERM, SIGKILL after 5 s) before its data folder goes.
    ~ZarnexdProcess();
    ZarnexdProcess(const ZarnexdProcess&) = delete;
    ZarnexdProcess& operator=(const ZarnexdProcess&) = delete;

    // Adds a user to the server's store with `zarnexd user add` (the password through standard input).
    bool addUser(const std::string& name, const std::string& password, const std::string& role = "operator");

    // Starts the server and waits until it listens. False, with the reason in error(), when it ended first,
    // did not listen within the limit, or is running already.
    bool start();
    // SIGTERM, then waits at most `grace` for it to end, and kills it with SIGKILL past that. Its exit status;
    // -1 when it ended by a signal or had to be killed; 0 when it was not running.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(20));
    // SIGKILL, and waits for it: the server has no say in what it leaves.
    void kill9();

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The port it listens on; 0 while it is down. Safe to read from any thread while another starts and stops it.
    int port() const { return port_.load(); }
    std::string url() const;
    const std::string& dataFolder() const { return data_; }
    // What the server wrote on standard output and standard error since the first start, every start in turn.
    std::string log() const;
    // Why the last start() or addUser() failed.
    const std::string& error() const { return error_; }

private:
    bool waitUntilListening(std::size_t logFrom);
    void printLogWhenTheTestFailed() const;

    ZarnexdOptions options_;
    std::optional<TempDir> ownData_;
    TempDir logFolder_{"zarnexd-log"};
    std::string data_;
    std::string logFile_;
    pid_t pid_ = -1;
    std::atomic<int> port_{0};
    std::string error_;
};

} // namespace testsupport
