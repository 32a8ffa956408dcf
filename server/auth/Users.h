#pragma once
// Users of the server: one line "name:role:argon2id-hash" each in the data folder's user file (mode 0600).
// The file is re-read when it changes, so `zarnexd user add` takes effect on a running server.
#include <ctime>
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

private:
    struct Entry {
        Role role;
        std::string hash;
    };
    std::map<std::string, Entry> load();
    Status save(const std::map<std::string, Entry>& users);
    void refresh();
    template <class F> Status modify(F&& change);

    std::string path_;
    std::mutex mutex_;
    std::map<std::string, Entry> cache_;
    std::timespec cacheStamp_{};
    long long cacheSize_ = -1;
    unsigned long long cacheInode_ = 0; // each save renames a new file into place
};

} // namespace zarnexd
