#pragma once
// Who a run becomes: the user its processes take on before they start, on this machine or on a cluster.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "server/core/Result.h"

namespace zarnexd {

// The user a run becomes before its shell starts.
struct RunAs {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
};

// Whether this server may run jobs and commands as other users: it runs as root, or holds CAP_SETUID and
// CAP_SETGID (a service given them as ambient capabilities, as the package's unit does for its job user).
// Such a server is "privileged" below, whatever its own user.
bool maySwitchUsers();

// The user a job or command runs as. A privileged server (root, or one that may switch users) runs it
// as `account` (the job's ACCOUNT) when set, else as `defaultUser` (the --run-as setting); as root only
// with `allowRoot` (and then also when neither is set; a privileged server that is not root runs as its
// own user then). Any other server runs everything as its own user and ignores `account`.
// Fails (kCommandFailed) when the user does not exist or would be root without permission.
Result<RunAs> resolveRunAs(const std::string& account, const std::string& defaultUser, bool allowRoot);

// The environment every run's processes start with, on this machine and on a cluster, whatever the
// server's own holds (its secrets, PGPASSWORD among them, never reach a run): a fixed PATH (kRunPath, with
// the sbin folders for root), HOME, USER and LOGNAME of `user` (nullopt: the server's own user),
// SHELL=/bin/sh, and the server's locale and time zone (LANG, LANGUAGE, LC_*, TZ) where it has them.
inline constexpr const char* kRunPath = "/usr/local/bin:/usr/bin:/bin";
inline constexpr const char* kRootRunPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
std::vector<std::string> runEnvironment(const std::optional<RunAs>& user);

// Where a run without a START_IN starts: the home folder of its user (nullopt: the server's own user) when
// that is a folder, else "/". Never the server's own working folder.
std::string defaultStartFolder(const std::optional<RunAs>& user);

} // namespace zarnexd
