#pragma once
// Users of the server: one line "name:role:argon2id-hash" each in the data folder's user file (mode 0600).
// The file is re-read when it changes, so `zarnexd user add` takes effect on a running server.
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/core/Result.h"
#include "server/core/Role.h"

namespace zarnexd {

class Users {
public:
    explicit Users(std::string path);

    Status add(const std::string& name, Role role, const std::string& password);
    Status setPassword(const std::string& name, const std::string& password);
    Status remove(const std::string& name);
    std::vector<std::pair<std::string, Role>> list();
    bool exists(const std::string& name);

    // The user's role when the password matches. Unknown users cost the same hash check as known ones.
    std::optional<Role> verify(const std::string& name, const std::string& password);

    static bool validName(std::string_view name);

    // Told, outside the lock, the name of each user whose entry went or changed (password or role) as the
    // file is re-read, so what was granted on the old entry (sessions, tokens) can end with it. Set once,
    // before the first call from another thread.
    void onChange(std::function<void(const std::string& name)> listener) { listener_ = std::move(listener); }
    // Looks at the file again (a stat) when kRecheck has passed since the last look, so a call per request
    // costs next to nothing; the listener hears of what changed.
    static constexpr std::chrono::milliseconds kRecheck{100};
    void recheck();

private:
    struct Entry {
        Role role;
        std::string hash;
    };
    // nullopt when the file is there and cannot be read (its owner or mode changed under the server).
    std::optional<std::map<std::string, Entry>> load();
    Status save(const std::map<std::string, Entry>& users);
    // Re-reads the file when it changed; answers the users whose entry went or changed.
    std::vector<std::string> refresh();
    void tell(const std::vector<std::string>& changed) const;
    template <class F> Status modify(F&& change);

    std::string path_;
    std::mutex mutex_;
    std::map<std::string, Entry> cache_;
    std::timespec cacheStamp_{};
    long long cacheSize_ = -1;
    unsigned long long cacheInode_ = 0;                        // each save renames a new file into place
    std::timespec cacheChange_{};                              // ctime: a chown or chmod alone changes no other stamp
    bool unreadable_ = false;                                  // said once in the log until the file reads again
    std::atomic<std::chrono::steady_clock::rep> lastCheck_{0}; // steady ticks of the last look, read unlocked
    std::function<void(const std::string&)> listener_;
};

} // namespace zarnexd
