/*
 * Opens one libssh session in a fixed order: connect, host key, login. A step runs only when the
 * one before it succeeded, and connect and login share one time budget. The finished object owns
 * the session, and runs get their channels from it through openChannel(). The error code of a
 * failure matters as much as its text, because unreachable() reads it to tell a host that cannot
 * be reached from one that refuses.
 */
#include "server/run/ssh/SshConnection.h"

#include <libssh/libssh.h>

namespace zarnexd {
namespace {
using namespace protocol;
using SteadyClock = std::chrono::steady_clock;

// Anything below 1 ms counts as 1 ms, so libssh never gets zero or a negative time: 0 ms gives
// 1000, 250 ms gives 250000.
long micros(std::chrono::milliseconds ms)
{
    return static_cast<long>(std::max<std::int64_t>(ms.count(), 1) * 1000);
}

std::string seconds(std::chrono::milliseconds ms)
{
    auto tenths = (ms.count() + 99) / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

// The lookup is by host name alone, without user or port. The result may be empty, which logIn()
// turns into an error.
std::string keyFileFor(const SshHost& host, const SshSettings& settings)
{
    auto it = settings.hostKeyFiles.find(host.name);
    return it != settings.hostKeyFiles.end() ? it->second : settings.keyFile;
}

// Frees the key on each way out of logIn(); a key that was never loaded stays null, which
// ssh_key_free accepts.
struct KeyHolder {
    ssh_key key = nullptr;
    ~KeyHolder() { ssh_key_free(key); }
};
} // namespace

// Channels opened on the session must not be used after this, so their holders let go of them
// first.
SshConnection::~SshConnection()
{
    if (session_) {
        ssh_disconnect(session_);
        ssh_free(session_);
    }
}

int SshConnection::fd() const
{
    return ssh_get_fd(session_);
}

// Tells only what libssh has noticed so far and asks the host nothing. A connection lost while
// idle can still look alive, and opening a channel is what shows it.
bool SshConnection::alive() const
{
    return ssh_is_connected(session_) != 0;
}

// The engine tries a backup host only for these two codes. Adding one here widens what sends a run
// to its backup.
bool SshConnection::unreachable(const Error& e)
{
    return e.code == kTransportFailure || e.code == kTimedOut;
}

Result<std::unique_ptr<SshConnection>> SshConnection::open(const SshHost& host, const SshSettings& settings,
                                                           std::chrono::milliseconds timeout, Mutex& knownHostsLock)
{
    ssh_session s = ssh_new();
    if (!s)
        return fail(kInternalError, "cannot make an SSH session");
    // Takes over the session at once, so each early return below ends it through the destructor.
    std::unique_ptr<SshConnection> c(new SshConnection(host, s));
    // Only what the server's settings say counts: no ~/.ssh/config, no system known-hosts file, no agent.
    bool no = false;
    int port = host.port;
    long usec = micros(timeout);
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, host.name.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, host.user.c_str());
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, settings.knownHostsFile.c_str());
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
    // The start of the one budget that connect, host key check and login all draw on.
    const auto began = SteadyClock::now();
    if (ssh_connect(s) != SSH_OK) {
        std::string why = ssh_get_error(s);
        // ssh_connect does not tell a time-out from other failures by its result, so the elapsed
        // time decides. With a 5000 ms limit, a refusal after 20 ms is a transport failure, and a
        // failure after 5000 ms is a time-out.
        if (SteadyClock::now() - began >= timeout)
            return fail(kTimedOut,
                        "cannot reach " + host.address() + ": no answer within " + seconds(timeout) + " (" + why + ")");
        return fail(kTransportFailure, "cannot reach " + host.address() + ": " + why);
    }
    // Must stay before logIn(), so that no login is attempted at a host whose key has not been
    // accepted.
    if (auto k = c->checkHostKey(settings, knownHostsLock); !k)
        return k.error();
    // The login has what is left of the connect's time.
    auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - began);
    // Waiting for the known-hosts lock has used up time too. Of 10000 ms with 9000 gone, the login
    // gets 1000; with nothing left it is not tried, and the host counts as unreachable.
    if (left.count() <= 0)
        return fail(kTimedOut, "cannot reach " + host.address() + ": no login within " + seconds(timeout));
    long loginUsec = micros(left);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &loginUsec);
    if (auto l = c->logIn(settings); !l)
        return l.error();
    // Channels and commands on a connection that answered may take longer than its connect.
    long commandUsec = micros(std::max(timeout, std::chrono::milliseconds(30000)));
    // The larger of the two: a timeout of 5000 ms becomes 30000 here, one of 60000 stays.
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &commandUsec);
    c->lastUse = SteadyClock::now();
    return c;
}

Status SshConnection::checkHostKey(const SshSettings& settings, Mutex& knownHostsLock)
{
    const std::string file = settings.knownHostsFile.empty() ? "(none set)" : settings.knownHostsFile;
    const std::string who = host_.address();
    // Held from the lookup through the write. Otherwise two connections to the same new host could
    // both find it unknown and both add it.
    MutexLock lock(knownHostsLock);
    switch (ssh_session_is_known_server(session_)) {
    case SSH_KNOWN_HOSTS_OK:
        return {};
    case SSH_KNOWN_HOSTS_CHANGED:
        return fail(kAccessDenied, "the host key of " + who + " differs from the one in the known-hosts file " + file +
                                       ": refused (the host may have been set up anew, or someone is in between; "
                                       "once checked, replace its line in the file)");
    case SSH_KNOWN_HOSTS_OTHER:
        return fail(kAccessDenied, who + " shows a key of another type than the one in the known-hosts file " + file +
                                       ": refused (once checked, replace its line in the file)");
    // A host missing from the file and a missing file are treated alike. New keys are taken only
    // when the settings allow it and name a file; a changed key is refused above in either case.
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
        if (!settings.acceptNewHostKeys || settings.knownHostsFile.empty())
            return fail(kAccessDenied, "the host key of " + who + " is not in the known-hosts file " + file +
                                           ": refused (add the host's line, e.g. from ssh-keyscan, once its key "
                                           "is checked)");
        // A key that cannot be recorded fails the connection, since the next one would again have
        // nothing to compare with.
        if (ssh_session_update_known_hosts(session_) != SSH_OK)
            return fail(kInternalError, "cannot add the host key of " + who + " to the known-hosts file " + file +
                                            ": " + ssh_get_error(session_));
        return {};
    case SSH_KNOWN_HOSTS_ERROR:
        break;
    }
    return fail(kInternalError,
                "cannot check the host key of " + who + " against " + file + ": " + ssh_get_error(session_));
}

Status SshConnection::logIn(const SshSettings& settings)
{
    const std::string file = keyFileFor(host_, settings);
    if (file.empty())
        return fail(kInternalError, "no SSH key is set to log in to " + host_.address() + " with (ssh-key)");
    KeyHolder key;
    // No passphrase and no callback to ask for one: a protected key fails here instead of waiting
    // for input.
    if (ssh_pki_import_privkey_file(file.c_str(), nullptr, nullptr, nullptr, &key.key) != SSH_OK)
        return fail(kInternalError, "cannot read the SSH key " + file +
                                        " (it must be a private key without a passphrase, readable by the server)");
    // The null user name means the one set as an option in open().
    int rc = ssh_userauth_publickey(session_, nullptr, key.key);
    if (rc == SSH_AUTH_SUCCESS)
        return {};
    // Only a broken connection counts as a transport failure, which may lead to the backup host.
    // Every other result, a host asking for a further login step included, is a refusal.
    if (rc == SSH_AUTH_ERROR)
        return fail(kTransportFailure,
                    "the connection to " + host_.address() + " failed while logging in: " + ssh_get_error(session_));
    return fail(kAccessDenied, host_.address() + " refused the login of " + host_.user + " with the key " + file);
}

// The caller owns the channel and must free it before the connection goes.
Result<ssh_channel_struct*> SshConnection::openChannel()
{
    ssh_channel ch = ssh_channel_new(session_);
    if (!ch)
        return fail(kTransportFailure, "cannot open a channel to " + host_.address() + ": " + ssh_get_error(session_));
    if (ssh_channel_open_session(ch) != SSH_OK) {
        // Copied before the free, because the text belongs to the session and later libssh calls
        // may replace it.
        std::string why = ssh_get_error(session_);
        ssh_channel_free(ch);
        return fail(kTransportFailure, "cannot open a channel to " + host_.address() + ": " + why);
    }
    return ch;
}

} // namespace zarnexd
