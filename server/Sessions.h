#pragma once
// Login sessions and the throttle on failed logins.
//
// A token is 32 random bytes in hex. The table is keyed by the token's BLAKE2b hash, so a lookup compares
// no secret byte by byte and the table never holds a usable token.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/Users.h"

namespace zarnexd {

using Clock = std::chrono::steady_clock;

struct Session {
    std::string user;
    Role role = Role::Viewer;
    Clock::time_point lastUsed;
};

class Sessions {
public:
    explicit Sessions(std::chrono::seconds idleLimit) : idleLimit_(idleLimit) {}

    std::string open(const std::string& user, Role role, Clock::time_point now = Clock::now());
    // The session, with its idle timer restarted; nullopt when unknown or idle too long (it is then dropped).
    std::optional<Session> use(const std::string& token, Clock::time_point now = Clock::now());
    bool close(const std::string& token);
    std::size_t size();

private:
    static std::string key(const std::string& token);
    void prune(Clock::time_point now);

    std::chrono::seconds idleLimit_;
    std::mutex mutex_;
    std::unordered_map<std::string, Session> sessions_;
    Clock::time_point lastPrune_{};
};

// Failed logins per user name and per peer address. After `free` failures in a row a key is locked for
// 2^(n - free) seconds after its last failure, at most kMaxLock; a success clears both keys. An address gets
// more tries than a name, since many users may share one address (a gateway, or the loopback).
class LoginThrottle {
public:
    static constexpr int kFreeFailures = 5;
    static constexpr int kFreeAddressFailures = 20;
    static constexpr std::chrono::seconds kMaxLock{900};

    // Seconds left before a login for this user from this address may be tried; 0 when allowed.
    long long lockedFor(const std::string& user, const std::string& address, Clock::time_point now = Clock::now());
    void failed(const std::string& user, const std::string& address, Clock::time_point now = Clock::now());
    void succeeded(const std::string& user, const std::string& address);

private:
    struct Record {
        int failures = 0;
        Clock::time_point last;
    };
    static long long remaining(const Record& r, int free, Clock::time_point now);
    void bump(std::map<std::string, Record>& m, const std::string& k, Clock::time_point now);

    std::mutex mutex_;
    std::map<std::string, Record> byUser_;
    std::map<std::string, Record> byAddress_;
};

} // namespace zarnexd
