#pragma once
// The connections to each host, kept for the next run to the same host and user: a run takes one (an idle
// one, else a new one while the host has fewer than the limit, else it waits for one to come free) and
// gives it back when its command is over. Idle connections end after the settings' idle time; a connection
// that failed is dropped, not given back.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/core/Result.h"
#include "server/core/ThreadSafety.h"
#include "server/run/ssh/SshConnection.h"

namespace zarnexd {

class SshPool {
public:
    explicit SshPool(SshSettings settings) : settings_(std::move(settings)) {}
    ~SshPool() { close(); }
    SshPool(const SshPool&) = delete;
    SshPool& operator=(const SshPool&) = delete;

    struct Taken {
        std::unique_ptr<SshConnection> connection;
        bool reused = false; // idle before: it may have been lost meanwhile without this side knowing
    };
    // A connection to `host`, made (or waited for) by `deadline`. The errors are SshConnection::open's, and
    // kServerBusy when every connection the host may have stays in use until the deadline.
    Result<Taken> take(const SshHost& host, std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);
    // A connection whose run is over and that may serve the next one.
    void giveBack(std::unique_ptr<SshConnection> c) EXCLUDES(mutex_);
    // A connection that failed, or whose channel could not be closed as it should: it ends here.
    void drop(std::unique_ptr<SshConnection> c) EXCLUDES(mutex_);
    // Ends the idle connections, and makes no more: the engine is stopping.
    void close() EXCLUDES(mutex_);

    // How many connections the host has, in use and idle (for tests and metrics).
    int count(const SshHost& host) EXCLUDES(mutex_);
    int idleCount(const SshHost& host) EXCLUDES(mutex_);

    const SshSettings& settings() const { return settings_; }

private:
    struct Host {
        int inUse = 0;                                    // taken, or being connected
        std::vector<std::unique_ptr<SshConnection>> idle; // the last given back at the end
    };
    // Takes the idle connections that waited too long out of the pool, to be ended outside the lock.
    void expire(std::vector<std::unique_ptr<SshConnection>>& ended) REQUIRES(mutex_);

    const SshSettings settings_;
    Mutex knownHosts_; // held while a host key is added to the known-hosts file
    Mutex mutex_;
    std::condition_variable freed_;
    std::map<std::string, Host> hosts_ GUARDED_BY(mutex_);
    bool closed_ GUARDED_BY(mutex_) = false;
};

} // namespace zarnexd
