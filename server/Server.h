#pragma once
// zarnexd's composition root: owns every part of the server and wires them once, here, in the order of
// their members. main.cpp, the tests, the fuzz target and the benchmark all build the server through it.
//
//   Store ─┬─ Runner ── Scheduling ─┐
//   Users ─┼─ Sessions, LoginThrottle, Tokens ┴─ Api ── (HttpServer, outside: the transport)
//   (Sessions keep to the store's session table when it has one, so servers sharing the store share them)
//   Metrics (first, so every part may count into it): Scheduling and Api
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "server/api/Api.h"
#include "server/auth/Sessions.h"
#include "server/auth/Tokens.h"
#include "server/auth/Users.h"
#include "server/notify/Deadlines.h"
#include "server/notify/Hooks.h"
#include "server/flow/Flows.h"
#include "server/ops/Config.h"
#include "server/ops/JobMetrics.h"
#include "server/ops/Metrics.h"
#include "server/ops/Notifier.h"
#include "server/run/Engines.h"
#include "server/run/Runner.h"
#include "server/run/slurm/SlurmEngine.h"
#include "server/run/ssh/SshSettings.h"
#include "server/schedule/DeleteRule.h"
#include "server/schedule/Scheduling.h"
#include "server/store/Open.h"
#include "server/store/SecretBox.h"
#include "server/store/Store.h"
#include "server/trigger/FileWatch.h"

namespace schedule {
class TimeSource;
}

namespace zarnexd {

struct ServerConfig {
    std::string store;     // where the jobs live (openStore): an SQLite file path or a postgresql:// URL
    // A user file of the data folder, moved into the store at start-up (Users::moveFile); empty: none.
    std::string usersFile;
    std::chrono::seconds sessionIdle{30 * 60};
    RunnerLimits runner;
    SlurmSettings slurm; // how jobs with AGENT slurm[:PARTITION] reach the cluster
    SshSettings ssh;     // how jobs with HOST reach their host
    SmtpSettings smtp;   // the relay for the jobs' mail; no host: none is sent
    WebhookSettings webhooks; // the web hooks' secret, the server-wide hooks, retries
    bool jobMetrics = true;   // the per-job series of /metrics
    // Tag of the server's child processes; empty: the store's own, which a restart uses to find leftovers.
    std::string runTag;
    const schedule::TimeSource* clock = nullptr; // tests: a clock they move; nullptr: the system clock
    // Peers that may read /metrics without a session.
    AddressList metricsAllow = *AddressList::parse("127.0.0.1, ::1");
    // The key the job passwords are sealed with in the store; nullptr: kept as given.
    std::shared_ptr<const SecretBox> secretBox;
};

class Server {
public:
    // Opens the store and, before anything can start a run, ends what a previous server on the same store
    // left running and marks its runs interrupted, and takes up the runs it left to their engines (Slurm
    // jobs) to record their end (see recovered()).
    explicit Server(const ServerConfig& config);
    ~Server(); // stops the scheduler and the runner
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    Api& api() { return api_; }
    Store& store() { return store_; }
    Users& users() { return users_; }
    Sessions& sessions() { return sessions_; }
    Tokens& tokens() { return tokens_; }
    Runner& runner() { return runner_; }
    Scheduling& scheduling() { return scheduling_; }
    FileWatch& fileWatch() { return fileWatch_; }
    Flows& flows() { return flows_; }
    Metrics& metrics() { return metrics_; }
    Notifier& notifier() { return notifier_; }
    Hooks& hooks() { return hooks_; }
    Deadlines& deadlines() { return deadlines_; }
    const std::string& runTag() const { return opened_.runTag; }

    struct Recovery {
        int processesEnded = 0;
        int runsInterrupted = 0;
        int runsResumed = 0; // runs left to their engines (Slurm jobs), followed again
    };
    const Recovery& recovered() const { return opened_.recovered; }

    void startScheduler();
    // Stops the scheduler and ends every run (their runs are marked interrupted); returns at once, so a
    // transport still draining its requests is not held up by waiting commands.
    void interrupt();
    // interrupt(), then waits for the runner's threads and marks what is left running interrupted.
    void stop();

private:
    struct Opened {
        std::unique_ptr<Store> store;
        std::string runTag;
        Recovery recovered;
    };
    static Opened open(const ServerConfig& config);
    static Engines engines(const ServerConfig& config, const std::string& runTag);

    Metrics metrics_;
    Notifier notifier_; // before the runner, so runs that end while it stops can still queue mail
    Opened opened_;
    Store& store_;
    Hooks hooks_; // after the store it queues in, before the runner whose runs it hears of
    Deadlines deadlines_; // tells the mail and the hooks
    JobMetrics jobMetrics_;
    std::thread seeding_; // reads the jobs' last runs for jobMetrics_ at start
    Users users_;
    Sessions sessions_;
    LoginThrottle throttle_;
    Tokens tokens_;
    Engines engines_; // before the runner, which runs through them
    Runner runner_;
    Scheduling scheduling_;
    DeleteRule deleteRule_{store_, scheduling_}; // after the scheduler, which hears of each run's end first
    FileWatch fileWatch_{store_, runner_};       // jobs with FILE, started with the scheduler
    Flows flows_; // RUN_AFTER: a run observer, with a sweep of its own once the scheduler starts
    Api api_;
};

} // namespace zarnexd
