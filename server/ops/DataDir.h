#pragma once
// The data folder: jobs.db (SQLite), users (a user file of an earlier version, moved into the store at
// start-up), zarnexd.lock (held by the running server), secrets.key (the key the job passwords are sealed
// with in the store).
#include <string>

#include "server/core/Result.h"

namespace zarnexd {

struct DataDir {
    std::string root;
    std::string database() const { return root + "/jobs.db"; }
    std::string users() const { return root + "/users"; }
    std::string lock() const { return root + "/zarnexd.lock"; }
    std::string secretKey() const { return root + "/secrets.key"; } // the job passwords' key
};

// Creates the folder (mode 0700) when missing.
Status ensureDataDir(const DataDir& dir);

// For the commands that write the folder's files beside the server (user ...): refuses, with a text that
// says how to run it, a user who is neither the folder's owner nor root. Root may: what it writes keeps the
// owner of what it replaces (Users).
Status checkWriter(const DataDir& dir);

// An exclusive flock on the lock file, held until destruction. A second server on the same folder fails.
class DataLock {
public:
    DataLock() = default;
    ~DataLock();
    DataLock(const DataLock&) = delete;
    DataLock& operator=(const DataLock&) = delete;
    // Fails with kServerBusy when another process holds the lock.
    Status acquire(const DataDir& dir);

private:
    int fd_ = -1;
};

} // namespace zarnexd
