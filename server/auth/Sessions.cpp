/*
 * Keeps login sessions and slows down repeated login failures. Sessions works either on its own
 * map under mutex_ or, when shared_ is set, on a table whose times are wall-clock milliseconds.
 * Both file a session under a hash of its token, while the token itself goes back to the caller of
 * open(). LoginThrottle counts failures per user and address together, per user, and per address;
 * admit() counts an attempt as failed beforehand, and succeeded() clears those counts.
 */
#include "server/auth/Sessions.h"

#include <sodium.h>

#include <algorithm>

#include "server/auth/Tokens.h"
#include "server/core/Time.h"

namespace zarnexd {
namespace {

// The wall clock at `t`, which every server on a shared table reads alike (the steady clock is per machine).
std::int64_t wallMs(Clock::time_point t)
{
    // Carries the distance from the steady clock's now over to the wall clock: a `t` 5 s ago gives
    // nowMs() - 5000.
    return nowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
}

const char* kTooMany = "too many sessions are open (";
const char* kTooManyEnd = "); try again when idle ones have expired";
} // namespace

// Gives 32 raw bytes, not text, and serves the map only. The shared table is keyed by
// Tokens::hash(), so each path must keep to its own hash.
std::string Sessions::key(const std::string& token)
{
    unsigned char h[32];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
    return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

Result<std::string> Sessions::open(const std::string& user, Role role, Clock::time_point now)
{
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    std::string token(hex);
    if (shared_)
        return openShared(token, user, role, now);
    std::lock_guard g(mutex_);
    prune(now, false);
    auto oldest = sessions_.end();
    std::size_t mine = 0;
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second.user != user)
            continue;
        ++mine;
        if (oldest == sessions_.end() || it->second.lastUsed < oldest->second.lastUsed)
            oldest = it;
    }
    // At the user's limit the new session replaces the one used longest ago, so the total doesn't
    // grow and kMaxTotal needn't be checked.
    if (mine >= kMaxPerUser)
        sessions_.erase(oldest);
    else if (sessions_.size() >= kMaxTotal) {
        // The prune above does nothing within 60 s of the last one; this forced one clears idle
        // sessions before a login is refused.
        prune(now, true);
        if (sessions_.size() >= kMaxTotal)
            return fail(protocol::kServerBusy, kTooMany + std::to_string(kMaxTotal) + kTooManyEnd);
    }
    sessions_[key(token)] = Session{user, role, now};
    return token;
}

std::optional<Session> Sessions::use(const std::string& token, Clock::time_point now)
{
    if (shared_)
        return useShared(token, now);
    std::string k = key(token);
    std::lock_guard g(mutex_);
    auto it = sessions_.find(k);
    if (it == sessions_.end())
        return std::nullopt;
    if (now - it->second.lastUsed > idleLimit_) {
        sessions_.erase(it);
        return std::nullopt;
    }
    // `now` was taken before the lock, so a call with a later time may have been here first; max()
    // keeps lastUsed from going back.
    it->second.lastUsed = std::max(it->second.lastUsed, now);
    return it->second;
}

bool Sessions::close(const std::string& token)
{
    if (shared_)
        return shared_->closeSession(Tokens::hash(token));
    std::string k = key(token);
    std::lock_guard g(mutex_);
    return sessions_.erase(k) > 0;
}

std::size_t Sessions::closeUser(const std::string& user)
{
    if (shared_)
        return static_cast<std::size_t>(shared_->closeUserSessions(user));
    std::lock_guard g(mutex_);
    return std::erase_if(sessions_, [&](const auto& kv) { return kv.second.user == user; });
}

std::size_t Sessions::size()
{
    if (shared_)
        return shared_->sessionCount();
    std::lock_guard g(mutex_);
    return sessions_.size();
}

// Drops idle sessions now and then, so logins without logouts do not pile up.
void Sessions::prune(Clock::time_point now, bool force)
{
    if (!force && now - lastPrune_ < std::chrono::seconds(60))
        return;
    lastPrune_ = now;
    std::erase_if(sessions_, [&](const auto& kv) { return now - kv.second.lastUsed > idleLimit_; });
}

Result<std::string> Sessions::openShared(const std::string& token, const std::string& user, Role role,
                                         Clock::time_point now)
{
    const std::int64_t ms = wallMs(now);
    const std::int64_t idleBefore = ms - std::chrono::duration_cast<std::chrono::milliseconds>(idleLimit_).count();
    bool pruneNow = false;
    {
        // The lock covers only lastPrune_: one thread at most gets to prune in 60 s, and the table
        // is called with the lock released.
        std::lock_guard g(mutex_);
        if (now - lastPrune_ >= std::chrono::seconds(60)) {
            lastPrune_ = now;
            pruneNow = true;
        }
    }
    if (pruneNow)
        shared_->dropIdleSessions(idleBefore);
    if (!shared_->openSession(SessionRecord{Tokens::hash(token), user, role, ms}, idleBefore, kMaxPerUser, kMaxTotal))
        return fail(protocol::kServerBusy, kTooMany + std::to_string(kMaxTotal) + kTooManyEnd);
    return token;
}

std::optional<Session> Sessions::useShared(const std::string& token, Clock::time_point now)
{
    const std::string k = Tokens::hash(token);
    auto row = shared_->session(k);
    if (!row)
        return std::nullopt;
    const std::int64_t ms = wallMs(now);
    const std::int64_t idle = ms - row->lastUsedMs;
    if (idle > std::chrono::duration_cast<std::chrono::milliseconds>(idleLimit_).count()) {
        shared_->closeSession(k);
        return std::nullopt;
    }
    // `idle` is negative when the row was written by a clock ahead of this one; taking 0 keeps
    // lastUsed out of the future.
    Session s{row->user, row->role, now - std::chrono::milliseconds(std::max<std::int64_t>(idle, 0))};
    // Spares a write on each request. The row may lag behind the real last use by up to
    // kTouchEvery, so a session can idle out that much sooner.
    if (idle >= std::chrono::duration_cast<std::chrono::milliseconds>(kTouchEvery).count()) {
        shared_->touchSession(k, ms);
        s.lastUsed = now;
    }
    return s;
}

long long LoginThrottle::remaining(const Record& r, int free, std::chrono::seconds max, Clock::time_point now)
{
    if (r.failures < free)
        return 0;
    // The lock doubles with each failure from `free` on: 1 s, 2 s, 4 s, up to `max`. Stopping the
    // exponent at 20 keeps the shift within the number's width.
    int exp = std::min(r.failures - free, 20);
    auto lock = std::min<std::chrono::seconds>(std::chrono::seconds(1LL << exp), max);
    // Rounded up because 0 means not locked: with 200 ms to go this gives 1.
    auto left = std::chrono::ceil<std::chrono::seconds>(r.last + lock - now).count();
    return left > 0 ? left : 0;
}

std::string LoginThrottle::pair(const std::string& user, const std::string& address)
{
    return user + '\n' + address; // a name never holds a line break
}

// Needs mutex_ held; the longest of the three waits counts. The per-user one is passed over if
// this user logged in from this address within kKnownFor, so failures made elsewhere don't delay
// them there.
long long LoginThrottle::lockedLocked(const std::string& user, const std::string& address, Clock::time_point now)
{
    long long left = 0;
    if (auto it = byPair_.find(pair(user, address)); it != byPair_.end())
        left = std::max(left, remaining(it->second, kFreeFailures, kMaxLock, now));
    auto known = known_.find(pair(user, address));
    const bool knownHere = known != known_.end() && now - known->second < kKnownFor;
    if (auto it = byUser_.find(user); it != byUser_.end() && !knownHere)
        left = std::max(left, remaining(it->second, kFreeFailures, kMaxUserDelay, now));
    if (auto it = byAddress_.find(address); it != byAddress_.end())
        left = std::max(left, remaining(it->second, kFreeAddressFailures, kMaxLock, now));
    return left;
}

void LoginThrottle::failedLocked(const std::string& user, const std::string& address, Clock::time_point now)
{
    bump(byPair_, pair(user, address), now);
    bump(byUser_, user, now);
    bump(byAddress_, address, now);
}

// Checks and counts under one lock, so parallel logins can't all pass before the first has failed.
// An attempt turned away isn't counted and doesn't lengthen the wait. One let through is counted
// already; calling failed() for it too would count it twice.
long long LoginThrottle::admit(const std::string& user, const std::string& address, Clock::time_point now)
{
    std::lock_guard g(mutex_);
    if (long long left = lockedLocked(user, address, now))
        return left;
    failedLocked(user, address, now);
    return 0;
}

long long LoginThrottle::lockedFor(const std::string& user, const std::string& address, Clock::time_point now)
{
    std::lock_guard g(mutex_);
    return lockedLocked(user, address, now);
}

// Needs mutex_ held. Pair and address locks last at most kMaxLock, so such records hold no lock by
// the time they are dropped; their count then starts afresh.
void LoginThrottle::bump(std::map<std::string, Record>& m, const std::string& k, Clock::time_point now)
{
    // Forget old records once the table grows, so a flood of made-up names cannot exhaust memory.
    if (m.size() > 10000)
        std::erase_if(m, [&](const auto& kv) { return now - kv.second.last > kMaxLock; });
    auto& r = m[k];
    ++r.failures;
    r.last = now;
}

void LoginThrottle::failed(const std::string& user, const std::string& address, Clock::time_point now)
{
    std::lock_guard g(mutex_);
    failedLocked(user, address, now);
}

void LoginThrottle::succeeded(const std::string& user, const std::string& address, Clock::time_point now)
{
    std::lock_guard g(mutex_);
    // Makes room by dropping expired pairs first and, only if the table is still full, the pair
    // whose login lies furthest back.
    if (known_.size() >= kMaxKnown)
        std::erase_if(known_, [&](const auto& kv) { return now - kv.second >= kKnownFor; });
    if (known_.size() >= kMaxKnown)
        known_.erase(std::min_element(known_.begin(), known_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; }));
    known_[pair(user, address)] = now;
    byPair_.erase(pair(user, address));
    byUser_.erase(user);
    byAddress_.erase(address);
}

} // namespace zarnexd
