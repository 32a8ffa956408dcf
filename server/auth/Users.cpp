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

// Serialises writers of the user file (the server and `zarnexd user ...` may run at once).
struct FileLock {
    int fd;
    explicit FileLock(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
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

std::map<std::string, Users::Entry> Users::load()
{
    std::map<std::string, Entry> users;
    std::ifstream in(path_);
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
    auto users = load();
    if (Status s = change(users); !s)
        return s;
    Status saved = save(users);
    std::lock_guard g(mutex_);
    cacheSize_ = -1; // force a re-read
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

void Users::refresh()
{
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        cache_.clear();
        cacheSize_ = 0;
        return;
    }
    if (st.st_size == cacheSize_ && st.st_ino == cacheInode_ && st.st_mtim.tv_sec == cacheStamp_.tv_sec &&
        st.st_mtim.tv_nsec == cacheStamp_.tv_nsec)
        return;
    cache_ = load();
    cacheSize_ = st.st_size;
    cacheStamp_ = st.st_mtim;
    cacheInode_ = st.st_ino;
}

std::vector<std::pair<std::string, Role>> Users::list()
{
    std::lock_guard g(mutex_);
    refresh();
    std::vector<std::pair<std::string, Role>> out;
    for (const auto& [name, e] : cache_)
        out.emplace_back(name, e.role);
    return out;
}

bool Users::exists(const std::string& name)
{
    std::lock_guard g(mutex_);
    refresh();
    return cache_.count(name) > 0;
}

std::optional<Role> Users::verify(const std::string& name, const std::string& password)
{
    std::optional<Entry> entry;
    {
        std::lock_guard g(mutex_);
        refresh();
        auto it = cache_.find(name);
        if (it != cache_.end())
            entry = it->second;
    }
    const std::string& hash = entry ? entry->hash : dummyHash();
    bool match = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    if (!entry || !match)
        return std::nullopt;
    return entry->role;
}

} // namespace zarnexd
