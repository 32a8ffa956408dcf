#pragma once
// One SSH connection, made with libssh: connected, the host's key checked against the known-hosts file,
// logged in with a key. It is used by one thread at a time (the pool hands it to one run).
#include <chrono>
#include <memory>
#include <string>

#include "server/core/Result.h"
#include "server/core/ThreadSafety.h"
#include "server/run/ssh/SshHost.h"
#include "server/run/ssh/SshSettings.h"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace zarnexd {

class SshConnection {
public:
    ~SshConnection();
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;

    // Connects within `timeout`. The host not answering (refused, no route, no SSH greeting in time) fails
    // with kTransportFailure or kTimedOut: the host cannot be reached. A host key that is unknown or changed,
    // and a login the host refuses, fail with kAccessDenied; a key file that cannot be read with
    // kInternalError. `knownHostsLock` is held while a new host key is written to the file.
    static Result<std::unique_ptr<SshConnection>> open(const SshHost& host, const SshSettings& settings,
                                                       std::chrono::milliseconds timeout, Mutex& knownHostsLock);

    // A new session channel. Fails when the connection is lost or the host refuses another channel.
    Result<ssh_channel_struct*> openChannel();

    ssh_session_struct* session() { return session_; }
    int fd() const;
    bool alive() const;
    const SshHost& host() const { return host_; }
    std::chrono::steady_clock::time_point lastUse;

    // Whether a failure of `open` means the host could not be reached (as opposed to refused).
    static bool unreachable(const Error& e);

private:
    SshConnection(SshHost host, ssh_session_struct* s) : host_(std::move(host)), session_(s) {}
    Status checkHostKey(const SshSettings& settings, Mutex& knownHostsLock);
    Status logIn(const SshSettings& settings);
    SshHost host_;
    ssh_session_struct* session_;
};

} // namespace zarnexd
