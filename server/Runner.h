#pragma once
// Runs jobs and shell commands in the background and records job runs in the store.
//
// Every child is watched by a thread of the runner; stop() ends them all (their runs are marked
// interrupted) and joins the threads. Limits keep slow work from taking every HTTP worker: waiting
// commands are capped so quick requests always find a thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/Store.h"

namespace zarnexd {

struct RunAnswer {
    std::int32_t code = 0; // protocol result code
    std::string error;
    std::optional<int> exitCode;
    std::string output;
    std::int64_t runId = 0;
};

struct RunnerLimits {
    int maxWaitingCommands = 48; // of the HTTP pool's 64 threads
    int maxBackground = 512;     // running jobs and async commands together
    std::chrono::milliseconds scriptTimeLimit{60000};
};

class Runner {
public:
    Runner(Store& store, std::string tag, RunnerLimits limits = {});
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Starts a run of the job; with `wait`, answers when it has ended.
    RunAnswer runJob(JobId id, bool wait);
    // A shell command; timeoutSeconds <= 0 while waiting means no limit. Async commands are not timed.
    RunAnswer runCommand(const std::string& command, const std::string& startDir, bool async, int timeoutSeconds);
    RunAnswer runScript(const std::string& script);

    // Called when a job run has been recorded as started, and after it has been recorded as ended (the
    // scheduler hooks in here). Set both before the first run.
    std::function<void(JobId)> onRunStarted;
    std::function<void(JobId, RunStatus)> onRunFinished;

    // Ends every child (its run is marked interrupted) and refuses new work; returns at once.
    void interrupt();
    // interrupt(), then waits for the runner's threads.
    void stop();
    int activeCount();

private:
    bool beginBackground(std::string& error);
    void startThread(std::function<void()> body);
    void reapFinished();

    Store& store_;
    std::string tag_;
    RunnerLimits limits_;
    int cancelFd_ = -1; // eventfd, readable once stop() began
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable idle_;
    int background_ = 0;
    std::atomic<int> waiting_{0};
    std::list<std::thread> threads_;
    std::list<std::thread::id> finished_;
};

} // namespace zarnexd
