#pragma once
// Users of the server, kept in the store (Store::userTable), so every server sharing a store has the same
// users at once. Passwords are kept only as argon2id hashes. Logins read the store itself; a look at the
// whole table now and then (recheck) finds what other servers or `zarnexd user ...` changed, so what was
// granted on the old entry ends here too.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/core/Result.h"
#include "server/core/Role.h"
#include "server/core/ThreadSafety.h"
#include "server/store/Store.h"

namespace zarnexd {

class Users {
public:
    explicit Users(UserTable& table);

    Status add(const std::string& name, Role role, const std::string& password);
    Status setPassword(const std::string& name, const std::string& password);
    Status remove(const std::string& name);
    std::vector<std::pair<std::string, Role>> list();
    bool exists(const std::string& name);

    // The user's role when the password matches. Unknown users cost the same hash check as known ones.
    std::optional<Role> verify(const std::string& name, const std::string& password);

    static bool validName(std::string_view name);

    // Told, outside the lock, the name of each user whose entry went or changed (password or role), so what
    // was granted on the old entry (sessions, tokens) can end with it. Set once, before the first call from
    // another thread.
    void onChange(std::function<void(const std::string& name)> listener) { listener_ = std::move(listener); }
    // Reads the user table again when kRecheck has passed since the last look (one caller at a time), so a
    // call per request costs next to nothing; the listener hears of what changed.
    static constexpr std::chrono::milliseconds kRecheck{100};
    void recheck();

    // The one-time move of a data folder's user file (lines "name:role:argon2id-hash") into `table`: its
    // users are added (a name the table has already keeps the table's entry, and is logged), then the file
    // is renamed to PATH.moved-to-store, which is kept as a backup. Answers how many users were added;
    // nothing to do without the file. Throws when the file is there and cannot be read or renamed.
    static int moveFile(const std::string& path, UserTable& table);
    static std::string movedName(const std::string& path) { return path + ".moved-to-store"; }

private:
    struct Entry {
        Role role;
        std::string hash;
    };
    // Reads the table; answers the users whose entry went or changed since the last read.
    std::vector<std::string> refresh() REQUIRES(mutex_);
    void tell(const std::vector<std::string>& changed) const;

    UserTable& table_;
    Mutex mutex_;
    std::map<std::string, Entry> cache_ GUARDED_BY(mutex_);    // as last read, to tell what changed
    std::atomic<std::chrono::steady_clock::rep> lastCheck_{0}; // steady ticks of the last look, read unlocked
    std::function<void(const std::string&)> listener_;
};

} // namespace zarnexd
