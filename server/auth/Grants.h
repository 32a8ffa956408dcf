#pragma once
// Roles on folders: a grant gives a user, or the members of a group ("@ops"), viewer or operator on the jobs
// of one folder ("Finance") or of the folders below one ("Finance/*"; "*" is every folder). A user's right on
// a job is the higher of their own role and the best grant whose pattern matches the job's FOLDER_NAME.
//
// The grants live in the store (Store::grantTable); the ones in use are a copy read again when kRecheck has
// passed, so a check per request costs no read, and what another server changed holds here soon after.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/Result.h"
#include "server/core/Role.h"
#include "server/core/ThreadSafety.h"
#include "server/store/Store.h"

namespace zarnexd {

class Grants {
public:
    explicit Grants(GrantTable& table);

    // A user's name, or "@" and a group's name.
    static Status checkWho(std::string_view who);
    // A folder, "FOLDER/*" or "*".
    static Status checkPattern(std::string_view pattern);
    static bool matches(std::string_view pattern, std::string_view folder);
    // The highest role `grants` give on `folder`; None when no pattern matches.
    static Role best(std::span<const GrantRecord> grants, std::string_view folder);

    // Adds the grant or changes its role (role viewer or operator); answers whether it was new.
    Result<bool> add(const GrantRecord& grant);
    Status remove(const std::string& who, const std::string& pattern);
    std::vector<GrantRecord> list(); // read from the store itself

    // The grants given to `user` by name or through one of `groups` (names without the "@").
    std::vector<GrantRecord> of(std::string_view user, std::span<const std::string> groups);
    // True when a grant names `user` (or one of `groups`).
    bool any(std::string_view user, std::span<const std::string> groups) { return !of(user, groups).empty(); }

    static constexpr std::chrono::milliseconds kRecheck{100};

    // Whether `grants` let one see the jobs of a folder, each folder matched once: for lists.
    class Visible {
    public:
        explicit Visible(std::vector<GrantRecord> grants) : grants_(std::move(grants)) {}
        bool operator()(std::string_view folder);

    private:
        std::vector<GrantRecord> grants_;
        std::map<std::string, bool, std::less<>> seen_;
    };

private:
    std::shared_ptr<const std::vector<GrantRecord>> current();

    GrantTable& table_;
    Mutex mutex_;
    std::shared_ptr<const std::vector<GrantRecord>> kept_ GUARDED_BY(mutex_);
    std::atomic<std::chrono::steady_clock::rep> lastCheck_{0}; // steady ticks of the last read; 0: read again
};

} // namespace zarnexd
