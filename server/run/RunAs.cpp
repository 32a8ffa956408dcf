/*
 * Works out which user a run becomes, and the environment and start folder that go with that user.
 * resolveRunAs first asks maySwitchUsers whether there is a choice at all, then settles on an
 * account, the default user, root or the server's own user. runEnvironment and defaultStartFolder
 * take a user, or nullopt for the server's own. That identity and the locale settings are worked
 * out on first use and kept in function statics, so later changes to the process's user or
 * environment do not show here.
 */
#include "server/run/RunAs.h"

#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string_view>
#include <vector>

extern char** environ;

#include "protocol/Protocol.h"

namespace zarnexd {

namespace {
// `byName` picks the key: the name or the uid counts, and the other argument is ignored. A failed
// lookup and an unknown user both give nullopt.
std::optional<RunAs> lookUp(const std::string& name, uid_t uid, bool byName)
{
    passwd pw{};
    passwd* found = nullptr;
    // The strings in `pw` point into this buffer, so it has to live until RunAs has copied them.
    std::vector<char> buf(16384);
    int rc = byName ? ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)
                    : ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || !found)
        return std::nullopt;
    return RunAs{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir ? pw.pw_dir : ""};
}

// The server's own user, looked up once.
const RunAs& self()
{
    static const RunAs me = [] {
        RunAs r =
            lookUp({}, ::geteuid(), false).value_or(RunAs{::geteuid(), ::getegid(), std::to_string(::geteuid()), "/"});
        // The group the process really has, which may differ from the one in the user's passwd
        // entry.
        r.gid = ::getegid();
        return r;
    }();
    return me;
}

// The server's locale and time zone settings, read once: the only part of its environment a run gets.
const std::vector<std::string>& localeSettings()
{
    static const std::vector<std::string> kept = [] {
        std::vector<std::string> v;
        for (char** e = environ; e && *e; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with("LANG=") || entry.starts_with("LANGUAGE=") || entry.starts_with("LC_") ||
                entry.starts_with("TZ="))
                v.emplace_back(entry);
        }
        return v;
    }();
    return kept;
}
} // namespace

std::vector<std::string> runEnvironment(const std::optional<RunAs>& user)
{
    const RunAs& u = user ? *user : self();
    std::vector<std::string> env;
    env.reserve(6 + localeSettings().size());
    env.push_back(std::string("PATH=") + (u.uid == 0 ? kRootRunPath : kRunPath));
    env.push_back("HOME=" + (u.home.empty() ? std::string("/") : u.home));
    env.push_back("USER=" + u.name);
    env.push_back("LOGNAME=" + u.name);
    env.push_back("SHELL=/bin/sh");
    env.insert(env.end(), localeSettings().begin(), localeSettings().end());
    return env;
}

std::string defaultStartFolder(const std::optional<RunAs>& user)
{
    const RunAs& u = user ? *user : self();
    struct stat st {};
    if (!u.home.empty() && ::stat(u.home.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return u.home;
    return "/";
}

bool maySwitchUsers()
{
    if (::geteuid() == 0)
        return true;
    // Version 3 spreads the capabilities over two 32-bit words, hence data[2]; pid 0 means the
    // calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    // Capability 7, for example, is bit 7 of data[0], and 33 would be bit 1 of data[1].
    const auto has = [&](int cap) { return (data[cap / 32].effective & (1u << (cap % 32))) != 0; };
    return has(CAP_SETUID) && has(CAP_SETGID);
}

Result<RunAs> resolveRunAs(const std::string& account, const std::string& defaultUser, bool allowRoot)
{
    if (!maySwitchUsers())
        return self(); // without the privilege there is nobody else to become
    if (::geteuid() != 0 && account.empty() && defaultUser.empty())
        return self();
    std::string what;
    std::string name;
    if (!account.empty()) {
        what = "ACCOUNT \"" + account + "\"";
        name = account;
    } else if (!defaultUser.empty()) {
        what = "the --run-as user \"" + defaultUser + "\"";
        name = defaultUser;
    } else {
        if (allowRoot)
            return lookUp({}, 0, false).value_or(RunAs{0, 0, "root", "/root"});
        return fail(protocol::kCommandFailed,
                    "no user to run as: the server runs as root, and there is neither an ACCOUNT nor a --run-as user");
    }
    auto user = lookUp(name, 0, true);
    if (!user) {
        return fail(protocol::kCommandFailed, what + " is not a user of this machine");
    }
    // Tested by uid, so another account name with uid 0 is refused as well.
    if (user->uid == 0 && !allowRoot) {
        return fail(protocol::kCommandFailed, what + " is root, and this server does not run jobs as root");
    }
    return *user;
}

} // namespace zarnexd
