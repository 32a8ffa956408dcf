/*
 * Manages password users in the store's table and reports changed entries to a listener. Logins
 * and edits go to the table itself, while a cached copy of it serves to detect what changed
 * between two looks. A change made here resets the time of the last look and calls recheck, which
 * compares the table with the cache and tells the listener. A separate one-time step moves users
 * from a text file into the table.
 */
#include "server/auth/Users.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "server/core/Log.h"

namespace zarnexd {
namespace {
// The resulting string carries its own random salt and cost settings, so verification needs
// nothing else. Hashing the same password again gives a different string, so even setting an
// unchanged password counts as a change in refresh.
std::string hashPassword(const std::string& password)
{
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("out of memory while hashing the password");
    return out;
}

// Compared against when the user does not exist, so the answer takes as long as for a wrong password.
const std::string& dummyHash()
{
    static const std::string h = hashPassword("zarnexd-no-such-user");
    return h;
}

Error noUser(const std::string& name)
{
    return fail(protocol::kBadRequest, "no user \"" + name + "\"");
}

Status checkPassword(const std::string& password)
{
    if (password.empty())
        return fail(protocol::kBadRequest, "the password must not be empty");
    return {};
}
} // namespace

Users::Users(UserTable& table) : table_(table)
{
    // sodium_init answers 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium failed to initialise");
}

bool Users::validName(std::string_view name)
{
    if (name.empty() || name.size() > 64)
        return false;
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold.
    // Refusing ':' also keeps names unambiguous in the user file, where it separates the fields.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '@'))
            return false;
    return true;
}

Status Users::add(const std::string& name, Role role, const std::string& password)
{
    if (!validName(name))
        return fail(protocol::kBadRequest, "invalid user name \"" + name + "\" (letters, digits, . _ - @; at most 64)");
    if (Status s = checkPassword(password); !s)
        return s;
    if (!table_.addUser(UserRecord{name, role, hashPassword(password)}))
        return fail(protocol::kBadRequest, "user \"" + name + "\" already exists");
    lastCheck_.store(0, std::memory_order_relaxed); // known at once, so a change right after it is told
    recheck();
    return {};
}

Status Users::setPassword(const std::string& name, const std::string& password)
{
    if (Status s = checkPassword(password); !s)
        return s;
    // The whole record is read and written back with a new hash, so the role stays as it was.
    auto user = table_.user(name);
    if (!user)
        return noUser(name);
    user->hash = hashPassword(password);
    // The user may have been removed since the read above, as hashing takes a while; the update
    // then finds no entry.
    if (!table_.updateUser(*user))
        return noUser(name);
    lastCheck_.store(0, std::memory_order_relaxed); // what the old password granted ends now
    recheck();
    return {};
}

Status Users::remove(const std::string& name)
{
    if (!table_.removeUser(name))
        return noUser(name);
    // Zero makes recheck skip its waiting time, so the listener hears of the removal without
    // waiting for the next regular look.
    lastCheck_.store(0, std::memory_order_relaxed);
    recheck();
    return {};
}

// Compares the new read with the cache, then replaces the cache. With ann and bob cached, a table
// holding bob with another role and a new user cy answers ann and bob; cy is not named, since
// nothing was granted on an older entry. The first read finds an empty cache and so answers
// nobody.
std::vector<std::string> Users::refresh()
{
    std::map<std::string, Entry> fresh;
    for (auto& u : table_.users())
        fresh.emplace(std::move(u.name), Entry{u.role, std::move(u.hash)});
    std::vector<std::string> changed;
    for (const auto& [name, old] : cache_) {
        auto it = fresh.find(name);
        if (it == fresh.end() || it->second.role != old.role || it->second.hash != old.hash)
            changed.push_back(name);
    }
    cache_ = std::move(fresh);
    return changed;
}

void Users::tell(const std::vector<std::string>& changed) const
{
    if (!listener_)
        return;
    for (const auto& name : changed)
        listener_(name);
}

// Callers arriving together read the same last time, and the exchange lets one of them replace it
// and do the look. The atomic only picks that caller; the cache itself is protected by the mutex,
// so relaxed ordering is enough.
void Users::recheck()
{
    using std::chrono::steady_clock;
    const auto now = steady_clock::now().time_since_epoch().count();
    auto last = lastCheck_.load(std::memory_order_relaxed);
    // Zero means a look is wanted now. Otherwise, 40 ms after the last look this returns, and from
    // 100 ms on it goes ahead.
    if (last != 0 && steady_clock::duration(now - last) < kRecheck)
        return;
    // One caller looks; the others go on with what was read last.
    if (!lastCheck_.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return;
    std::vector<std::string> changed;
    {
        MutexLock g(mutex_);
        changed = refresh();
    }
    // The lock is released by now, so a listener may call back into this object without
    // deadlocking.
    tell(changed);
}

std::vector<std::pair<std::string, Role>> Users::list()
{
    std::vector<std::pair<std::string, Role>> out;
    for (const auto& u : table_.users())
        out.emplace_back(u.name, u.role);
    return out;
}

bool Users::exists(const std::string& name)
{
    return table_.user(name).has_value();
}

std::optional<Role> Users::verify(const std::string& name, const std::string& password)
{
    auto entry = table_.user(name);
    const std::string& hash = entry ? entry->hash : dummyHash();
    // The check runs before the test for a missing user; returning earlier would let the response
    // time reveal which names exist.
    bool match = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    if (!entry || !match)
        return std::nullopt;
    // A session stands on the user as the last look read them. One let in on a user that look has not read
    // yet, or read otherwise, would outlive a change made before the next look, which compares against it:
    // look again first, which ends what an earlier change took away and reads the user as let in.
    bool known = false;
    {
        // Role and hash must both equal the cached ones, since a difference in either is what
        // refresh reports as a change.
        MutexLock g(mutex_);
        auto it = cache_.find(name);
        known = it != cache_.end() && it->second.role == entry->role && it->second.hash == entry->hash;
    }
    if (!known) {
        lastCheck_.store(0, std::memory_order_relaxed);
        recheck();
    }
    return entry->role;
}

namespace {
// Serialises movers of one file (the server and `zarnexd user ...` may start at once).
struct FileLock {
    int fd;
    explicit FileLock(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        // Waits until any other holder is done. Closing the descriptor in the destructor gives the
        // lock up, on a throw as well.
        if (fd >= 0)
            ::flock(fd, LOCK_EX);
    }
    ~FileLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
};
} // namespace

int Users::moveFile(const std::string& path, UserTable& table)
{
    // Without a user file this returns before a lock file is created.
    if (::access(path.c_str(), F_OK) != 0)
        return 0;
    FileLock lock(path + ".lock");
    std::ifstream in(path);
    if (!in) {
        if (::access(path.c_str(), F_OK) != 0)
            return 0; // moved meanwhile by another process
        throw std::runtime_error("cannot read the user file " + path + " to move its users into the store: " +
                                 std::strerror(errno) + " (is it owned by this user, mode 0600?)");
    }
    int added = 0, skipped = 0, kept = 0;
    std::string line;
    while (std::getline(in, line)) {
        // For "ann:viewer:HASH" a is 3 and b is 10, so the role is the 6 characters from position
        // 4 and the hash is everything from 11 on. A line lacking either colon gets no role and is
        // skipped.
        auto a = line.find(':');
        auto b = a == std::string::npos ? a : line.find(':', a + 1);
        auto role = b == std::string::npos ? std::nullopt : roleFrom(std::string_view(line).substr(a + 1, b - a - 1));
        if (!role || !validName(line.substr(0, a))) {
            // Blank lines are passed over without being counted as unreadable.
            skipped += !line.empty();
            continue;
        }
        const std::string name = line.substr(0, a);
        // The hash is stored as it stands, so users keep their passwords.
        if (table.addUser(UserRecord{name, *role, line.substr(b + 1)})) {
            ++added;
        } else {
            ++kept;
            log::warning("the store has this user already; its entry there is kept, the file's is not moved",
                         {{"user", name}, {"file", path}});
        }
    }
    in.close();
    const std::string backup = movedName(path);
    // Renaming comes last, so a failure before it leaves the file in place for another run. Users
    // already added are then found in the table and counted as kept.
    if (::rename(path.c_str(), backup.c_str()) != 0)
        throw std::runtime_error("moved the users of " + path + " into the store but cannot rename the file to " +
                                 backup + ": " + std::strerror(errno));
    ::unlink((path + ".lock").c_str());
    log::info(
        "moved the user file into the store; the file is kept as a backup",
        {{"file", path}, {"backup", backup}, {"users", added}, {"kept_in_store", kept}, {"unreadable_lines", skipped}});
    return added;
}

} // namespace zarnexd
