#include "server/auth/Users.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "server/core/Log.h"

namespace zarnexd {
namespace {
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

// Root writing the user file (sudo zarnexd user ...) gives what it writes the owner of the file it replaces,
// else of its folder, so the server, running as that owner, can still read it; nullopt: nothing to change.
std::optional<std::pair<uid_t, gid_t>> ownerToKeep(const std::string& path)
{
    if (::geteuid() != 0)
        return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        auto slash = path.find_last_of('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        if (::stat(folder.c_str(), &st) != 0)
            return std::nullopt;
    }
    if (st.st_uid == 0 && st.st_gid == 0)
        return std::nullopt;
    return std::pair{st.st_uid, st.st_gid};
}

void keepOwner(int fd, const std::string& like)
{
    if (auto owner = ownerToKeep(like); owner && fd >= 0) [[maybe_unused]]
        int ignored = ::fchown(fd, owner->first, owner->second);
}

// Serialises writers of the user file (the server and `zarnexd user ...` may run at once).
struct FileLock {
    int fd;
    explicit FileLock(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        keepOwner(fd, path);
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
Error noUser(const std::string& name)
{
    return fail(protocol::kBadRequest, "no user \"" + name + "\"");
}
} // namespace

Users::Users(std::string path) : path_(std::move(path))
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium failed to initialise");
}

bool Users::validName(std::string_view name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '@'))
            return false;
    return true;
}

std::optional<std::map<std::string, Users::Entry>> Users::load()
{
    std::map<std::string, Entry> users;
    std::ifstream in(path_);
    if (!in && ::access(path_.c_str(), F_OK) == 0)
        return std::nullopt;
    std::string line;
    while (std::getline(in, line)) {
        auto a = line.find(':');
        auto b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos)
            continue;
        auto role = roleFrom(std::string_view(line).substr(a + 1, b - a - 1));
        if (!role)
            continue;
        users[line.substr(0, a)] = Entry{*role, line.substr(b + 1)};
    }
    return users;
}

Status Users::save(const std::map<std::string, Entry>& users)
{
    std::string tmp = path_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(protocol::kInternalError, "cannot write " + tmp);
    keepOwner(fd, path_);
    std::string text;
    for (const auto& [name, e] : users)
        text += name + ":" + toString(e.role) + ":" + e.hash + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return fail(protocol::kInternalError, "cannot write " + path_);
    }
    return {};
}

template <class F> Status Users::modify(F&& change)
{
    FileLock lock(path_ + ".lock");
    auto read = load();
    if (!read)
        return fail(protocol::kInternalError, "cannot read " + path_ + " (its owner or mode does not let this user)");
    auto& users = *read;
    if (Status s = change(users); !s)
        return s;
    Status saved = save(users);
    std::vector<std::string> changed;
    {
        std::lock_guard g(mutex_);
        cacheSize_ = -1; // force a re-read
        changed = refresh();
    }
    tell(changed);
    return saved;
}

Status Users::add(const std::string& name, Role role, const std::string& password)
{
    if (!validName(name))
        return fail(protocol::kBadRequest, "invalid user name \"" + name + "\" (letters, digits, . _ - @; at most 64)");
    if (password.empty())
        return fail(protocol::kBadRequest, "the password must not be empty");
    std::string hash = hashPassword(password);
    return modify([&](auto& users) -> Status {
        if (users.count(name))
            return fail(protocol::kBadRequest, "user \"" + name + "\" already exists");
        users[name] = Entry{role, hash};
        return {};
    });
}

Status Users::setPassword(const std::string& name, const std::string& password)
{
    if (password.empty())
        return fail(protocol::kBadRequest, "the password must not be empty");
    std::string hash = hashPassword(password);
    return modify([&](auto& users) -> Status {
        auto it = users.find(name);
        if (it == users.end())
            return noUser(name);
        it->second.hash = hash;
        return {};
    });
}

Status Users::remove(const std::string& name)
{
    return modify([&](auto& users) -> Status { return users.erase(name) ? Status() : noUser(name); });
}

namespace {
bool sameStamp(const std::timespec& a, const std::timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
} // namespace

std::vector<std::string> Users::refresh()
{
    lastCheck_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    std::map<std::string, Entry> fresh;
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        if (st.st_size == cacheSize_ && st.st_ino == cacheInode_ && sameStamp(st.st_mtim, cacheStamp_) &&
            sameStamp(st.st_ctim, cacheChange_))
            return {};
        auto read = load();
        if (!read) {
            // Kept as it was: a file this user cannot read is an operator's slip, not every user gone.
            if (!unreadable_)
                log::warning("cannot read the users file; logins use the users read before, until it reads again "
                             "(is it owned by the server's user, mode 0600?)",
                             {{"file", path_},
                              {"owner_uid", static_cast<long long>(st.st_uid)},
                              {"server_uid", static_cast<long long>(::geteuid())}});
            unreadable_ = true;
            return {};
        }
        if (unreadable_)
            log::info("the users file reads again", {{"file", path_}});
        unreadable_ = false;
        fresh = std::move(*read);
        cacheSize_ = st.st_size;
        cacheStamp_ = st.st_mtim;
        cacheChange_ = st.st_ctim;
        cacheInode_ = st.st_ino;
    } else {
        cacheSize_ = 0;
    }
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

void Users::recheck()
{
    using std::chrono::steady_clock;
    const auto last = steady_clock::time_point(steady_clock::duration(lastCheck_.load(std::memory_order_relaxed)));
    if (steady_clock::now() - last < kRecheck)
        return;
    std::vector<std::string> changed;
    {
        std::lock_guard g(mutex_);
        changed = refresh();
    }
    tell(changed);
}

std::vector<std::pair<std::string, Role>> Users::list()
{
    std::vector<std::pair<std::string, Role>> out;
    std::vector<std::string> changed;
    {
        std::lock_guard g(mutex_);
        changed = refresh();
        for (const auto& [name, e] : cache_)
            out.emplace_back(name, e.role);
    }
    tell(changed);
    return out;
}

bool Users::exists(const std::string& name)
{
    std::vector<std::string> changed;
    bool found = false;
    {
        std::lock_guard g(mutex_);
        changed = refresh();
        found = cache_.count(name) > 0;
    }
    tell(changed);
    return found;
}

std::optional<Role> Users::verify(const std::string& name, const std::string& password)
{
    std::optional<Entry> entry;
    std::vector<std::string> changed;
    {
        std::lock_guard g(mutex_);
        changed = refresh();
        auto it = cache_.find(name);
        if (it != cache_.end())
            entry = it->second;
    }
    tell(changed);
    const std::string& hash = entry ? entry->hash : dummyHash();
    bool match = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    if (!entry || !match)
        return std::nullopt;
    return entry->role;
}

} // namespace zarnexd
