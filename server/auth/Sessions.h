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

#include "server/auth/Users.h"
#include "server/core/Result.h"
#include "server/store/Store.h"

namespace zarnexd {

using Clock = std::chrono::steady_clock;

struct Session {
    std::string user;
    Role role = Role::Viewer;
    Clock::time_point lastUsed;
};

// Open sessions are capped: a user who already holds kMaxPerUser loses the one used longest ago to the new
// one (a script that never logs out cannot pile them up), and beyond kMaxTotal no session opens until idle
// ones expire (kServerBusy).
//
// One server that owns its store keeps the sessions in memory: a call costs no write. Servers sharing a
// store keep them in its session table instead, so a session opened through one is used and closed through
// any other, and a close is seen by all at the next call (each use reads the row). A use writes the last
// use only when it is kTouchEvery old, so a busy client does not write on every call; a session may then
// expire up to kTouchEvery early, which is nothing against an idle limit of minutes.
class Sessions {
public:
    static constexpr std::size_t kMaxPerUser = 100;
    static constexpr std::size_t kMaxTotal = 10000;
    static constexpr std::chrono::seconds kTouchEvery{5};

    // `shared`: the store's session table (Store::sessionTable()); nullptr keeps the sessions in memory.
    explicit Sessions(std::chrono::seconds idleLimit, SessionTable* shared = nullptr)
        : idleLimit_(idleLimit), shared_(shared)
    {
    }

    Result<std::string> open(const std::string& user, Role role, Clock::time_point now = Clock::now());
    // The session, with its idle timer restarted; nullopt when unknown or idle too long (it is then dropped).
    std::optional<Session> use(const std::string& token, Clock::time_point now = Clock::now());
    bool close(const std::string& token);
    // Ends every session of `user`, in memory or in the shared table; answers how many.
    std::size_t closeUser(const std::string& user);
    std::size_t size();

private:
    static std::string key(const std::string& token);
    void prune(Clock::time_point now, bool force);
    Result<std::string> openShared(const std::string& token, const std::string& user, Role role, Clock::time_point now);
    std::optional<Session> useShared(const std::string& token, Clock::time_point now);

    std::chrono::seconds idleLimit_;
    SessionTable* shared_;
    std::mutex mutex_;
    std::unordered_map<std::string, Session> sessions_;
    Clock::time_point lastPrune_{};
};

// Failed logins, counted under three keys. After `free` failures in a row a key is locked for 2^(n - free)
// seconds after its last failure:
//   - a user name from one address: up to kMaxLock, so one address cannot guess a password fast;
//   - a peer address, whatever the names: more tries (many users may share a gateway), up to kMaxLock;
//   - a user name from any address: at most kMaxUserDelay, so many addresses cannot guess fast either, and
//     yet failures from elsewhere never lock the owner out for long.
// A success clears the keys of that user and address, and makes the address known for that user for
// kKnownFor: the per-user delay does not hold up a known address, so failures from elsewhere cannot lock the
// owner out at all from where they last logged in (the key of that user and address still counts).
class LoginThrottle {
public:
    static constexpr int kFreeFailures = 5;
    static constexpr int kFreeAddressFailures = 20;
    static constexpr std::chrono::seconds kMaxLock{900};
    static constexpr std::chrono::seconds kMaxUserDelay{5};
    static constexpr std::chrono::hours kKnownFor{24 * 30};
    static constexpr std::size_t kMaxKnown = 10000;

    // Admits an attempt: 0, and the attempt counts as failed until succeeded() says otherwise, so attempts
    // made at once are counted before any of them is checked. Else the seconds to wait; nothing counted.
    long long admit(const std::string& user, const std::string& address, Clock::time_point now = Clock::now());
    void succeeded(const std::string& user, const std::string& address, Clock::time_point now = Clock::now());

    // Seconds left before a login for this user from this address may be tried; 0 when allowed.
    long long lockedFor(const std::string& user, const std::string& address, Clock::time_point now = Clock::now());
    // Counts a failure without an attempt (tests, and callers that check passwords themselves).
    void failed(const std::string& user, const std::string& address, Clock::time_point now = Clock::now());

private:
    struct Record {
        int failures = 0;
        Clock::time_point last;
    };
    static long long remaining(const Record& r, int free, std::chrono::seconds max, Clock::time_point now);
    static std::string pair(const std::string& user, const std::string& address);
    long long lockedLocked(const std::string& user, const std::string& address, Clock::time_point now);
    void failedLocked(const std::string& user, const std::string& address, Clock::time_point now);
    void bump(std::map<std::string, Record>& m, const std::string& k, Clock::time_point now);

    std::mutex mutex_;
    std::map<std::string, Record> byPair_;
    std::map<std::string, Record> byUser_;
    std::map<std::string, Record> byAddress_;
    std::map<std::string, Clock::time_point> known_; // user and address -> its last success
};

} // namespace zarnexd
