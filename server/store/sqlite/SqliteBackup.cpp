// Backup and restore: consistent copies of the store's file, checked before they take a file's place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Statement.h>

#include <cerrno>
#include <cstring>

#include "server/store/sqlite/SqliteStore.h"

namespace zarnexd {
namespace {
std::string checkedCopy(SQLite::Database& db)
{
    SQLite::Statement q(db, "PRAGMA integrity_check");
    std::string first = q.executeStep() ? q.getColumn(0).getString() : std::string("no answer");
    return first;
}

std::string folderOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// So that a rename survives a crash, the folder that holds it is synced too.
void syncFolder(const std::string& path)
{
    int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Copies `source` onto a fresh temporary file beside `to` and checks it; answers the temporary's path.
Result<std::string> copyBeside(SQLite::Database& source, const std::string& to)
{
    std::string temp = to + ".tmp-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return fail(protocol::kInternalError, "cannot create a file beside " + to + ": " + std::strerror(errno));
    ::close(fd);
    try {
        SQLite::Database dest(temp, SQLite::OPEN_READWRITE);
        {
            SQLite::Backup copy(dest, source);
            // One step: the copy is of one read transaction, a single snapshot of the source.
            copy.executeStep(-1);
        }
        // A copy in one file, with no log beside it to lose; a store opened on it goes back to WAL.
        dest.exec("PRAGMA journal_mode=DELETE");
        if (std::string verdict = checkedCopy(dest); verdict != "ok") {
            ::unlink(temp.c_str());
            return fail(protocol::kInternalError, "the copy failed its integrity check: " + verdict);
        }
    } catch (const std::exception& e) {
        ::unlink(temp.c_str());
        return fail(protocol::kInternalError, std::string("cannot copy the job store: ") + e.what());
    }
    return temp;
}

Status moveInto(const std::string& temp, const std::string& to)
{
    if (::rename(temp.c_str(), to.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return fail(protocol::kInternalError, "cannot rename the copy to " + to + ": " + std::strerror(e));
    }
    syncFolder(to);
    return {};
}
} // namespace

namespace {
// A copy written over a file of the store's own folder (the database, its log, the users file, the lock)
// would destroy what it copies; so would one written where SQLite looks for the database's log or journal.
// Files are compared as the file system knows them (device and inode), so no link or other spelling of a
// path gets past.
Status refuseTargetInStoreFolder(const std::string& database, const std::string& to)
{
    struct stat folder {};
    if (::stat(folderOf(database).c_str(), &folder) != 0)
        return {};
    struct stat target {};
    const std::string name = to.substr(to.rfind('/') == std::string::npos ? 0 : to.rfind('/') + 1);
    const std::string own = database.substr(database.rfind('/') == std::string::npos ? 0 : database.rfind('/') + 1);
    bool inside = name.starts_with(own) && ::stat(folderOf(to).c_str(), &target) == 0 &&
                  target.st_dev == folder.st_dev && target.st_ino == folder.st_ino;
    if (!inside && ::stat(to.c_str(), &target) == 0) {
        if (DIR* d = ::opendir(folderOf(database).c_str())) {
            while (dirent* e = ::readdir(d)) {
                struct stat kept {};
                std::string path = folderOf(database) + "/" + e->d_name;
                if (::stat(path.c_str(), &kept) == 0 && S_ISREG(kept.st_mode) && kept.st_dev == target.st_dev &&
                    kept.st_ino == target.st_ino)
                    inside = true;
            }
            ::closedir(d);
        }
    }
    if (inside)
        return fail(protocol::kInternalError, "refusing to write the backup over " + to +
                                                  ", a file of the job store's own folder " + folderOf(database) +
                                                  "; choose another file");
    return {};
}
} // namespace

Status backupSqliteFile(const std::string& database, const std::string& to)
{
    struct stat st {};
    if (::stat(database.c_str(), &st) != 0)
        return fail(protocol::kInternalError, "there is no job store at " + database);
    if (Status s = refuseTargetInStoreFolder(database, to); !s)
        return s;
    try {
        SQLite::Database source(database, SQLite::OPEN_READONLY, 10000);
        auto temp = copyBeside(source, to);
        if (!temp)
            return temp.error();
        return moveInto(*temp, to);
    } catch (const std::exception& e) {
        return fail(protocol::kInternalError, "cannot read the job store " + database + ": " + e.what());
    }
}

Status SqliteStore::backup(const std::string& path)
{
    return backupSqliteFile(path_, path);
}

Status restoreDatabase(const std::string& from, const std::string& database)
{
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(protocol::kInternalError, "there is no backup file " + from);
    try {
        SQLite::Database backup(from, SQLite::OPEN_READONLY, 10000);
        if (std::string verdict = checkedCopy(backup); verdict != "ok")
            return fail(protocol::kInternalError, from + " failed its integrity check: " + verdict);
        if (!backup.tableExists("jobs") || !backup.tableExists("runs"))
            return fail(protocol::kInternalError, from + " is an SQLite file but not a job store (no jobs or runs)");
        auto temp = copyBeside(backup, database);
        if (!temp)
            return temp.error();
        if (::stat(database.c_str(), &st) == 0) {
            // Through SQLite, so what the old database's log still held is in the kept copy too.
            SQLite::Database old(database, SQLite::OPEN_READONLY, 10000);
            auto kept = copyBeside(old, database + ".before-restore");
            if (!kept) {
                ::unlink(temp->c_str());
                return kept.error();
            }
            if (Status s = moveInto(*kept, database + ".before-restore"); !s) {
                ::unlink(temp->c_str());
                return s;
            }
        }
        // The old log must go before the new file comes: SQLite would replay it onto the restored pages.
        ::unlink((database + "-wal").c_str());
        ::unlink((database + "-shm").c_str());
        return moveInto(*temp, database);
    } catch (const std::exception& e) {
        return fail(protocol::kInternalError, "cannot restore from " + from + ": " + e.what());
    }
}

} // namespace zarnexd
