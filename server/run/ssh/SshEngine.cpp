/*
 * Starts a run in two steps. Preparing finds a host that answers and opens a channel on it;
 * launching sends the command over that channel. The choice between host and backup is thus over
 * before any command is sent. The connection passes from the pool to the prepared run and on to
 * the SshRun, with one owner at a time, and goes back to the pool if the launch never comes.
 */
#include "server/run/ssh/SshEngine.h"

#include <libssh/libssh.h>
#include <pwd.h>
#include <unistd.h>

#include "server/core/Log.h"
#include "server/run/ssh/RemoteCommand.h"
#include "server/run/ssh/SshRun.h"

namespace zarnexd {
namespace {
using namespace protocol;
using SteadyClock = std::chrono::steady_clock;

// Goes by the effective user. Empty when the system has no entry for it, and then a host that
// names no user is refused in parseSshHost().
std::string ownUser()
{
    if (const passwd* pw = ::getpwuid(::geteuid()))
        return pw->pw_name;
    return {};
}
} // namespace

// The channel is a plain pointer, so whoever receives this takes over freeing it; prepareOrder()
// hands both parts to SshPrepared.
struct SshEngine::Reached {
    std::unique_ptr<SshConnection> connection;
    ssh_channel channel = nullptr;
};

namespace {
// A run's connection and channel, open and waiting for the command; or why they could not be had.
struct SshPrepared : PreparedRun {
    // Shared, so the destructor below can still reach the pool when the engine is already gone.
    std::shared_ptr<SshPool> pool;
    std::unique_ptr<SshConnection> connection;
    ssh_channel channel = nullptr;
    std::string note;  // the first line of the run's output
    std::string where; // the backup host, when the run goes there
    std::optional<Error> error;
    ~SshPrepared() override
    {
        // The channel goes first, because the connection may serve another run once it is given
        // back. After a launch both are null and nothing happens here.
        if (channel) {
            ssh_channel_close(channel);
            ssh_channel_free(channel);
        }
        if (connection)
            pool->giveBack(std::move(connection)); // nothing ran on it
    }
};
} // namespace

SshEngine::SshEngine(SshSettings settings) : pool_(std::make_shared<SshPool>(std::move(settings))) {}

SshEngine::~SshEngine()
{
    close();
}

void SshEngine::close()
{
    pool_->close();
}

// Each kept connection that gives no channel is dropped and the next one tried; a new one that
// gives none ends the loop. Its error becomes kCommandFailed, because openChannel()'s own
// kTransportFailure would count as unreachable and send the run to the backup.
Result<SshEngine::Reached> SshEngine::reach(const SshHost& host, std::chrono::milliseconds timeout)
{
    // Set once, so several dead connections in a row share one timeout.
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        auto taken = pool_->take(host, deadline);
        if (!taken)
            return taken.error();
        auto channel = taken->connection->openChannel();
        if (channel)
            return Reached{std::move(taken->connection), *channel};
        pool_->drop(std::move(taken->connection));
        // A kept connection may have been lost while it waited (the host restarted): another one, or a new
        // one, serves. A new connection that answers but gives no channel is the host refusing.
        if (!taken->reused)
            return fail(kCommandFailed, channel.error().message);
    }
}

// Never returns null: a failure is kept in `error` until launchOrder() reports it.
std::unique_ptr<PreparedRun> SshEngine::prepareOrder(const SshOrder& order)
{
    auto p = std::make_unique<SshPrepared>();
    p->pool = pool_;
    auto first = parseSshHost(order.host, order.account);
    if (!first) {
        p->error = first.error();
        return p;
    }
    std::optional<SshHost> backup;
    if (!order.backupHost.empty()) {
        // Read before the first host is tried, so a malformed backup fails the run each time and
        // not only on the day it is needed.
        auto b = parseSshHost(order.backupHost, order.account);
        if (!b) {
            p->error = fail(b.error().code, "BACKUP_HOST: " + b.error().message);
            return p;
        }
        backup = *b;
    }
    const auto timeout = order.initTimeout.value_or(pool_->settings().connectTimeout);
    auto r = reach(*first, timeout);
    if (!r && backup && SshConnection::unreachable(r.error())) {
        log::warning("a run's host cannot be reached; it goes to its backup host",
                     {{"host", first->text()}, {"backup", backup->text()}, {"error", r.error().message}});
        p->where = backup->address();
        p->note = "[run on the backup host " + p->where + ": " + r.error().message + "]\n";
        // The backup gets the full timeout again: with 10 s, both tries together may take 20 s.
        auto b = reach(*backup, timeout);
        if (!b)
            b = fail(b.error().code, b.error().message + " (the backup host; " + r.error().message + ")");
        // Replaced only now, since the note and the combined message above still need the first
        // host's error.
        r = std::move(b);
    }
    if (!r) {
        p->error = r.error();
        return p;
    }
    p->connection = std::move(r->connection);
    p->channel = r->channel;
    return p;
}

Result<std::unique_ptr<RunHandle>> SshEngine::launchOrder(std::unique_ptr<PreparedRun> prepared, const SshOrder& order)
{
    // Null, or a prepared run of another kind, leads to a fresh one, so the static_cast below
    // holds.
    if (!dynamic_cast<SshPrepared*>(prepared.get()))
        prepared = prepareOrder(order);
    auto& p = static_cast<SshPrepared&>(*prepared);
    if (p.error)
        return *p.error;
    const std::string line = remoteCommand(order.run.command, order.run.workDir);
    if (ssh_channel_request_exec(p.channel, line.c_str()) != SSH_OK) {
        // Not tried again anywhere: whether the command started is not known for sure.
        std::string why = ssh_get_error(p.connection->session());
        // Freed and cleared before the connection goes; otherwise SshPrepared's destructor would
        // close the channel a second time.
        ssh_channel_free(p.channel);
        p.channel = nullptr;
        pool_->drop(std::move(p.connection));
        return fail(kCommandFailed, "cannot start the command on " + order.host + ": " + why);
    }
    auto run = std::make_unique<SshRun>(pool_, std::move(p.connection), p.channel, order.run.timeLimit,
                                        std::move(p.note), std::move(p.where));
    // The SshRun has the channel now. Left set, it would be closed under the running command when
    // `prepared` is destroyed.
    p.channel = nullptr;
    return std::unique_ptr<RunHandle>(std::move(run));
}

Result<std::unique_ptr<RunHandle>> SshEngine::startOrder(const SshOrder& order)
{
    return launchOrder(prepareOrder(order), order);
}

// Splits at the first comma: "db1,db2:2222" gives host "db1" and backup "db2:2222". A second comma
// stays in the backup, where parseSshHost() refuses it.
SshOrder SshEngine::orderOf(const RunSpec& run)
{
    SshOrder o;
    o.run = run;
    const std::size_t comma = run.target.find(',');
    o.host = run.target.substr(0, comma);
    if (comma != std::string::npos)
        o.backupHost = run.target.substr(comma + 1);
    // The run's account comes first, then the user it runs as, then the server's own.
    o.account = !run.account.empty() ? run.account : run.runAs ? run.runAs->name : ownUser();
    o.initTimeout = run.initTimeout;
    return o;
}

Status SshEngine::checkTarget(const std::string& target) const
{
    const std::size_t comma = target.find(',');
    if (target.empty())
        return fail(kInvalidValue, "a run over SSH needs a HOST");
    // "user" only fills in for the login name, which is not known here, so that a host without one
    // is not refused for that.
    for (const std::string& host :
         {target.substr(0, comma), comma == std::string::npos ? "" : target.substr(comma + 1)})
        if (!host.empty())
            if (auto parsed = parseSshHost(host, "user"); !parsed)
                return parsed.error();
    return {};
}

Result<std::unique_ptr<RunHandle>> SshEngine::start(const RunSpec& run)
{
    return startOrder(orderOf(run));
}

std::unique_ptr<PreparedRun> SshEngine::prepare(const RunSpec& run)
{
    return prepareOrder(orderOf(run));
}

// The prepared channel fixes the host, while the command, folder and time limit come from this
// `run`; both calls must therefore get the same one.
Result<std::unique_ptr<RunHandle>> SshEngine::launch(std::unique_ptr<PreparedRun> prepared, const RunSpec& run)
{
    return launchOrder(std::move(prepared), orderOf(run));
}

Result<std::unique_ptr<RunHandle>> SshEngine::resume(const RunSpec&, const std::string&)
{
    return fail(kNotAvailable, "runs over SSH end with the server; they cannot be taken up again");
}

} // namespace zarnexd
