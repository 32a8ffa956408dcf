#pragma once
// Where a run over SSH goes: `[user@]name[:port]`, as a job's HOST and BACKUP_HOST give it. A name is a host
// name or an IPv4 address; an IPv6 address is written in brackets (`[::1]:2222`).
#include <string>

#include "server/core/Result.h"

namespace zarnexd {

struct SshHost {
    std::string user;
    std::string name;
    int port = 22;

    // `user@name:port`, with brackets around an IPv6 address: what the pool, the logs and the run's
    // record call the host.
    std::string text() const;
    // The host as HOST names it, without the user: `name` or `name:port`.
    std::string address() const;
};

// `text` as HOST gives it; the user is `defaultUser` (the job's ACCOUNT) when `text` names none. Fails with
// kInvalidValue, naming what is wrong, for an empty or malformed value and when no user is known.
Result<SshHost> parseSshHost(const std::string& text, const std::string& defaultUser);

} // namespace zarnexd
