/*
 * Prepares the data folder and keeps two servers from using it at once. ensureDataDir creates the
 * folder, checkWriter turns away a user whose files the folder's owner might be unable to read,
 * and DataLock holds an flock on the lock file until it is destroyed. The lock file is opened
 * inside the folder's tree without creating parents, so the folder has to exist before acquire.
 */
#include "server/ops/DataDir.h"

#include <pwd.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zarnexd {

Status ensureDataDir(const DataDir& dir)
{
    if (dir.root.empty())
        return fail(protocol::kBadRequest, "no data folder given");
    // mkdir -p, each missing level private to the user.
    std::string path;
    std::size_t pos = 0;
    // Searching from pos + 1 steps over a leading slash: "/a/b" gives "/a", then "/a/b" once find
    // returns npos, which ends the loop.
    while (pos != std::string::npos) {
        pos = dir.root.find('/', pos + 1);
        path = dir.root.substr(0, pos);
        if (path.empty())
            continue;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(protocol::kInternalError,
                        "cannot create the data folder " + path + ": " + std::strerror(errno));
    }
    // EEXIST is also what mkdir reports for a plain file, so the final path still has to prove
    // itself a folder.
    struct stat st {};
    if (::stat(dir.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(protocol::kInternalError, dir.root + " is not a folder");
    return {};
}

Status checkWriter(const DataDir& dir)
{
    struct stat st {};
    const uid_t me = ::geteuid();
    // A folder that doesn't exist yet has no owner to conflict with, so only EACCES is refused
    // here.
    if (::stat(dir.root.c_str(), &st) != 0) {
        if (errno == EACCES)
            return fail(protocol::kAccessDenied, "the data folder " + dir.root +
                                                     " cannot be reached as this user; run this as the folder's owner");
        return {};
    }
    if (me == 0 || st.st_uid == me)
        return {};
    const passwd* owner = ::getpwuid(st.st_uid);
    const std::string name = owner ? owner->pw_name : std::to_string(st.st_uid);
    return fail(protocol::kAccessDenied, "the data folder " + dir.root + " belongs to " + name +
                                             "; run this as that user (sudo -u " + name +
                                             " zarnexd ...), so the "
                                             "server can still read what it writes");
}

DataLock::~DataLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Status DataLock::acquire(const DataDir& dir)
{
    // O_CLOEXEC keeps programs started later from inheriting the descriptor and holding the lock
    // after the server is gone.
    int fd = ::open(dir.lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(protocol::kInternalError, "cannot open the lock file " + dir.lock() + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may overwrite errno.
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK)
            return fail(protocol::kServerBusy,
                        "the data folder " + dir.root + " is in use by another zarnexd (lock file " + dir.lock() + ")");
        return fail(protocol::kInternalError, "cannot lock " + dir.lock() + ": " + std::strerror(e));
    }
    // The holder's pid, for the operator who wonders which process it is.
    std::string pid = std::to_string(::getpid()) + "\n";
    // Written only once the lock is held, so a losing process can't wipe the holder's pid; a
    // failed write doesn't affect the lock.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] auto n = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    fd_ = fd;
    return {};
}

} // namespace zarnexd
