/*
 * Lends SSH connections to runs, counting those in use and idle per host under one mutex. take
 * reuses an idle connection, or reserves a slot and connects; the caller then owes the pool one
 * giveBack or drop, or the slot stays counted. Connecting and disconnecting happen outside the
 * lock, so a slow host does not hold up runs to others. No timer runs here: expired connections
 * leave on the next take or giveBack, for whichever host.
 */
#include "server/run/ssh/SshPool.h"

namespace zarnexd {
namespace {
using SteadyClock = std::chrono::steady_clock;
}

void SshPool::expire(std::vector<std::unique_ptr<SshConnection>>& ended)
{
    const auto oldest = SteadyClock::now() - settings_.idleTimeout;
    for (auto& [key, h] : hosts_) {
        auto& idle = h.idle;
        // Given back in order of time: those that waited too long are at the front.
        std::size_t n = 0;
        // The scan stops at the first connection that is both recent and alive. With a 60 s idle
        // time and idle ages of 90, 70 and 10 s, n becomes 2.
        while (n < idle.size() && (idle[n]->lastUse < oldest || !idle[n]->alive()))
            ++n;
        for (std::size_t i = 0; i < n; ++i)
            ended.push_back(std::move(idle[i]));
        idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

Result<SshPool::Taken> SshPool::take(const SshHost& host, SteadyClock::time_point deadline)
{
    std::vector<std::unique_ptr<SshConnection>> ended; // disconnected outside the lock
    const std::string key = host.text();
    {
        MutexLock lock(mutex_);
        expire(ended);
        for (;;) {
            if (closed_)
                return fail(protocol::kNotAvailable, "the server is stopping; no more runs start over SSH");
            Host& h = hosts_[key];
            if (!h.idle.empty()) {
                // The newest is taken, so the older ones at the front can age out.
                Taken t{std::move(h.idle.back()), true};
                h.idle.pop_back();
                ++h.inUse;
                return t;
            }
            if (h.inUse < settings_.maxConnectionsPerHost) {
                // Reserved before the lock is let go: otherwise two threads could both see 15 of
                // 16 in use and both connect.
                ++h.inUse;
                break;
            }
            const auto now = SteadyClock::now();
            if (now >= deadline)
                return fail(protocol::kServerBusy, "all " + std::to_string(settings_.maxConnectionsPerHost) +
                                                       " connections to " + host.address() +
                                                       " stay in use; the run could not start in time");
            waitFor(freed_, mutex_, deadline - now, [&] {
                mutex_.assertHeld();
                const Host& w = hosts_[key];
                return closed_ || !w.idle.empty() || w.inUse < settings_.maxConnectionsPerHost;
            });
        }
    }
    ended.clear();
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    auto c = SshConnection::open(host, settings_, std::max(timeout, std::chrono::milliseconds(1)), knownHosts_);
    if (!c) {
        // The reserved slot goes back here, as there is no connection for giveBack or drop to
        // return.
        MutexLock lock(mutex_);
        --hosts_[key].inUse;
        freed_.notify_one();
        return c.error();
    }
    return Taken{std::move(*c), false};
}

void SshPool::giveBack(std::unique_ptr<SshConnection> c)
{
    if (!c)
        return;
    std::vector<std::unique_ptr<SshConnection>> ended;
    {
        MutexLock lock(mutex_);
        Host& h = hosts_[c->host().text()];
        --h.inUse;
        // Stamped under the lock just before it joins the end of the list, which keeps lastUse
        // ascending there, as expire needs.
        c->lastUse = SteadyClock::now();
        if (closed_ || !c->alive())
            ended.push_back(std::move(c));
        else
            h.idle.push_back(std::move(c));
        expire(ended);
    }
    freed_.notify_one();
}

void SshPool::drop(std::unique_ptr<SshConnection> c)
{
    if (!c)
        return;
    {
        MutexLock lock(mutex_);
        --hosts_[c->host().text()].inUse;
    }
    freed_.notify_one();
    c.reset();
}

// Connections in use stay with their runs, and giveBack ends them because closed_ is set. A second
// call, as from the destructor, finds nothing idle.
void SshPool::close()
{
    std::vector<std::unique_ptr<SshConnection>> ended;
    {
        MutexLock lock(mutex_);
        closed_ = true;
        for (auto& [key, h] : hosts_)
            for (auto& c : h.idle)
                ended.push_back(std::move(c));
        for (auto& [key, h] : hosts_)
            h.idle.clear(); // moved out: they end below, outside the lock
    }
    freed_.notify_all();
}

int SshPool::count(const SshHost& host)
{
    MutexLock lock(mutex_);
    auto it = hosts_.find(host.text());
    return it == hosts_.end() ? 0 : it->second.inUse + static_cast<int>(it->second.idle.size());
}

int SshPool::idleCount(const SshHost& host)
{
    MutexLock lock(mutex_);
    auto it = hosts_.find(host.text());
    return it == hosts_.end() ? 0 : static_cast<int>(it->second.idle.size());
}

} // namespace zarnexd
