#include "server/Sessions.h"

#include <sodium.h>

#include <algorithm>

namespace zarnexd {

// The map is keyed by the raw hash, which may contain zero bytes, hence the explicit length. The
// token itself is not kept.
std::string Sessions::key(const std::string& token)
{
    unsigned char h[32];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
    return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

std::string Sessions::open(const std::string& user, Role role, Clock::time_point now)
{
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    std::string token(hex);
    std::lock_guard g(mutex_);
    prune(now);
    sessions_[key(token)] = Session{user, role, now};
    return token;
}

std::optional<Session> Sessions::use(const std::string& token, Clock::time_point now)
{
    std::string k = key(token);
    std::lock_guard g(mutex_);
    auto it = sessions_.find(k);
    if (it == sessions_.end())
        return std::nullopt;
    if (now - it->second.lastUsed > idleLimit_) {
        sessions_.erase(it);
        return std::nullopt;
    }
    it->second.lastUsed = std::max(it->second.lastUsed, now);
    return it->second;
}

bool Sessions::close(const std::string& token)
{
    std::string k = key(token);
    std::lock_guard g(mutex_);
    return sessions_.erase(k) > 0;
}

std::size_t Sessions::size()
{
    std::lock_guard g(mutex_);
    return sessions_.size();
}

// Drops idle sessions now and then, so logins without logouts do not pile up.
void Sessions::prune(Clock::time_point now)
{
    if (now - lastPrune_ < std::chrono::seconds(60))
        return;
    lastPrune_ = now;
    std::erase_if(sessions_, [&](const auto& kv) { return now - kv.second.lastUsed > idleLimit_; });
}

long long LoginThrottle::remaining(const Record& r, int free, Clock::time_point now)
{
    if (r.failures < free)
        return 0;
    int exp = std::min(r.failures - free, 20);
    auto lock = std::min<std::chrono::seconds>(std::chrono::seconds(1LL << exp), kMaxLock);
    auto left = std::chrono::ceil<std::chrono::seconds>(r.last + lock - now).count();
    return left > 0 ? left : 0;
}

long long LoginThrottle::lockedFor(const std::string& user, const std::string& address, Clock::time_point now)
{
    std::lock_guard g(mutex_);
    long long left = 0;
    if (auto it = byUser_.find(user); it != byUser_.end())
        left = std::max(left, remaining(it->second, kFreeFailures, now));
    if (auto it = byAddress_.find(address); it != byAddress_.end())
        left = std::max(left, remaining(it->second, kFreeAddressFailures, now));
    return left;
}

void LoginThrottle::bump(std::map<std::string, Record>& m, const std::string& k, Clock::time_point now)
{
    // Forget old records once the table grows, so a flood of made-up names cannot exhaust memory.
    if (m.size() > 10000)
        std::erase_if(m, [&](const auto& kv) { return now - kv.second.last > kMaxLock; });
    // Below that table size a count does not fade with time: after a long pause the next failure
    // continues from the old number.
    auto& r = m[k];
    ++r.failures;
    r.last = now;
}

void LoginThrottle::failed(const std::string& user, const std::string& address, Clock::time_point now)
{
    std::lock_guard g(mutex_);
    bump(byUser_, user, now);
    bump(byAddress_, address, now);
}

void LoginThrottle::succeeded(const std::string& user, const std::string& address)
{
    std::lock_guard g(mutex_);
    byUser_.erase(user);
    byAddress_.erase(address);
}

} // namespace zarnexd
