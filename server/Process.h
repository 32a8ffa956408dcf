#pragma once
// Child processes: `/bin/sh -c COMMAND` in a process group of its own, watched through a pidfd.
//
// A child's group is its unit: a time-out kills the whole group, and when the shell itself ends whatever
// it left behind in its group is killed too, so no run leaves processes the server no longer tracks.
// Every child carries ZARNEXD_RUN=<tag> in its environment; a server restarted after a crash uses it to find
// and end what the previous one left running (see killTagged).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace zarnexd {

struct SpawnRequest {
    std::string command;
    std::string workDir; // empty: the server's working folder
    std::string tag;     // value of ZARNEXD_RUN
    bool captureOutput = true;
};

struct ChildOutcome {
    bool timedOut = false;
    bool interrupted = false;    // the cancel descriptor fired: the server is stopping
    std::optional<int> exitCode; // set when the shell exited normally
    int signal = 0;              // set when it was killed by a signal
    std::string output;          // stdout and stderr together, the last maxOutput bytes
    std::size_t droppedBytes = 0;
};

class Child {
public:
    static constexpr std::size_t kMaxOutput = 1 << 20;

    Child() = default;
    ~Child();
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts the child; on failure returns an invalid Child and fills `error`.
    static Child spawn(const SpawnRequest& req, std::string& error);
    bool valid() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Collects output until the shell ends, `timeout` passes (nullopt: no limit) or `cancelFd` becomes
    // readable, then ends the group and reaps the shell.
    ChildOutcome wait(std::optional<std::chrono::milliseconds> timeout, int cancelFd = -1,
                      std::size_t maxOutput = kMaxOutput);
    // Sends `sig` to the whole group while the shell is not yet reaped (its pid cannot be reused until then).
    void killGroup(int sig);

private:
    void release();
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int outFd_ = -1;
};

// Ends every process group whose members carry ZARNEXD_RUN=<tag>, except the caller's own. Returns how many
// processes were found.
int killTagged(const std::string& tag);

// Text for an outcome: "exit code 3", "killed by signal 9", "timed out".
std::string describe(const ChildOutcome& o);

} // namespace zarnexd
