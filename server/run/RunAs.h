#pragma once
// Who a run becomes: the user its processes take on before they start, on this machine or on a cluster.
#include <sys/types.h>

#include <string>

#include "server/core/Result.h"

namespace zarnexd {

// The user a run becomes before its shell starts.
struct RunAs {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
};

// The user a job or command runs as. A server running as root runs it as `account` (the job's ACCOUNT) when
// set, else as `defaultUser` (the --run-as setting); as root only with `allowRoot` (and then also when
// neither is set). A server not running as root runs everything as its own user and ignores `account`.
// Fails (kCommandFailed) when the user does not exist or would be root without permission.
Result<RunAs> resolveRunAs(const std::string& account, const std::string& defaultUser, bool allowRoot);

} // namespace zarnexd
