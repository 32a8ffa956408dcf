#pragma once
// What the SSH engine is set up with (the configuration's `ssh-key` and `ssh-known-hosts`, and its limits).
#include <chrono>
#include <map>
#include <string>

namespace zarnexd {

struct SshSettings {
    // The private key the server logs in with (OpenSSH or PEM format, without a passphrase).
    std::string keyFile;
    // A key of its own for some hosts, by the host's name as HOST gives it (without user and port).
    std::map<std::string, std::string> hostKeyFiles;
    // The hosts' keys, in OpenSSH's known_hosts format. A host whose key is not there, or differs from the
    // one there, is refused.
    std::string knownHostsFile;
    // A host not in knownHostsFile at all is taken on its first connect and its key added to the file. A
    // changed key is refused all the same. Off: an unknown host is refused.
    bool acceptNewHostKeys = false;
    // How long a connect (with its key exchange and login) may take when the job sets no INIT_TIMEOUT.
    std::chrono::milliseconds connectTimeout{10000};
    // Connections to one host at once, in use and idle; a run holds one while it runs. A start beyond it
    // waits for one to come free, within its connect time.
    int maxConnectionsPerHost = 16;
    // How long an idle connection is kept for the next run to the same host.
    std::chrono::milliseconds idleTimeout{60000};
    // How long a run that is being ended has before its connection is given up: its processes get SIGTERM,
    // then SIGKILL a second later, and the command's end comes back over the connection.
    std::chrono::milliseconds endWait{5000};
};

} // namespace zarnexd
