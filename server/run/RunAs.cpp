#include "server/run/RunAs.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "protocol/Protocol.h"

namespace zarnexd {

Result<RunAs> resolveRunAs(const std::string& account, const std::string& defaultUser, bool allowRoot)
{
    auto lookUp = [](const std::string& name, uid_t uid, bool byName) -> std::optional<RunAs> {
        passwd pw{};
        passwd* found = nullptr;
        std::vector<char> buf(16384);
        int rc = byName ? ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)
                        : ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (rc != 0 || !found)
            return std::nullopt;
        return RunAs{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir ? pw.pw_dir : ""};
    };
    if (::geteuid() != 0) {
        // Without root there is nobody else to become.
        auto self = lookUp({}, ::geteuid(), false);
        RunAs r = self.value_or(RunAs{::geteuid(), ::getegid(), std::to_string(::geteuid()), {}});
        r.gid = ::getegid();
        return r;
    }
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
    if (user->uid == 0 && !allowRoot) {
        return fail(protocol::kCommandFailed, what + " is root, and this server does not run jobs as root");
    }
    return *user;
}

} // namespace zarnexd
