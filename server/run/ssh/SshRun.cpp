/*
 * Follows one remote command from its open channel to its outcome, in a single poll loop on the
 * caller's thread. follow drains output into keep, watches for a reason to end the run, and leaves
 * the loop when the channel ends, the connection fails or the wait for the end runs out. outcome
 * turns that into a status, and must read the exit status before release frees the channel. After
 * that the channel and connection are gone, so follow can run only once per object.
 */
#include "server/run/ssh/SshRun.h"

#include <libssh/libssh.h>
#include <poll.h>

#include "server/core/Log.h"

namespace zarnexd {
namespace {
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool readable(int fd)
{
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// The cast cuts fractions, so 1 is added: with 0.4 ms left, poll waits 1 ms instead of spinning on
// 0. A time already past gives 0, and kFollowTick is the upper bound.
int millisUntil(SteadyClock::time_point t, SteadyClock::time_point now)
{
    auto ms = std::chrono::duration_cast<milliseconds>(t - now).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, kFollowTick.count()));
}
} // namespace

// host_ is copied now because release moves connection_ away, and host() must still answer
// afterwards. The time limit counts from here, not from the call to follow.
SshRun::SshRun(std::shared_ptr<SshPool> pool, std::unique_ptr<SshConnection> connection, ssh_channel_struct* channel,
               std::optional<milliseconds> timeLimit, std::string note, std::string where)
    : pool_(std::move(pool)), connection_(std::move(connection)), channel_(channel), timeLimit_(timeLimit),
      started_(SteadyClock::now()), note_(std::move(note)), where_(std::move(where)), host_(connection_->host().text())
{
}

SshRun::~SshRun()
{
    // Never followed: the end-of-file that closing sends ends the command there.
    release(false);
}

void SshRun::release(bool clean)
{
    // The channel goes first, since it belongs to the session that the pool may end at once. Both
    // members are null afterwards, so the destructor's call after follow does nothing.
    if (channel_) {
        if (!clean)
            ssh_channel_send_eof(channel_);
        ssh_channel_close(channel_);
        ssh_channel_free(channel_);
        channel_ = nullptr;
    }
    if (!connection_)
        return;
    if (clean)
        pool_->giveBack(std::move(connection_));
    else
        pool_->drop(std::move(connection_));
}

void SshRun::keep(const char* data, std::size_t n, const FollowHooks& hooks)
{
    if (hooks.output)
        hooks.output(std::string_view(data, n));
    kept_.append(data, n);
    // Cutting only past twice the limit keeps the costly erase at the front rare. With a limit of
    // L, a buffer of 2L + 1 bytes shrinks to L and dropped_ grows by L + 1.
    if (kept_.size() > 2 * kMaxRunOutput) {
        dropped_ += kept_.size() - kMaxRunOutput;
        kept_.erase(0, kept_.size() - kMaxRunOutput);
    }
}

int SshRun::drain(const FollowHooks& hooks)
{
    char buf[16384];
    int total = 0;
    // 0 is standard output and 1 standard error. Each is emptied in turn, so the order between the
    // two is not kept.
    for (int stream : {0, 1}) {
        for (;;) {
            int n = ssh_channel_read_nonblocking(channel_, buf, sizeof buf, stream);
            if (n == SSH_ERROR)
                return -1;
            if (n <= 0) // nothing now, or SSH_EOF
                break;
            keep(buf, static_cast<std::size_t>(n), hooks);
            total += n;
        }
    }
    return total;
}

RunOutcome SshRun::follow(const FollowHooks& hooks)
{
    if (!note_.empty())
        keep(note_.data(), note_.size(), hooks);
    std::optional<SteadyClock::time_point> deadline;
    if (timeLimit_ && timeLimit_->count() > 0)
        deadline = started_ + *timeLimit_;
    Ask ask = Ask::None;
    SteadyClock::time_point giveUpAt{};
    bool lost = false;
    bool gaveUp = false;
    for (;;) {
        auto now = SteadyClock::now();
        // The first reason seen stays. When several hold in the same pass, the server's stop wins
        // over a cancel, and a cancel over the time limit.
        if (ask == Ask::None) {
            if (readable(hooks.serverStopFd))
                ask = Ask::Stop;
            else if (readable(hooks.cancelFd))
                ask = Ask::Cancel;
            else if (deadline && now >= *deadline)
                ask = Ask::Timeout;
            if (ask != Ask::None) {
                ssh_channel_send_eof(channel_); // the wrapper ends the command's group, then exits
                giveUpAt = now + pool_->settings().endWait;
            }
        }
        int got = drain(hooks);
        if (got < 0) {
            lost = true;
            break;
        }
        if (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_))
            break;
        if (ask != Ask::None && now >= giveUpAt) {
            gaveUp = true;
            break;
        }
        // No poll after a read, as libssh may hold buffered data that the socket no longer shows.
        // The next pass looks for a cancel again before it reads.
        if (got > 0)
            continue;
        auto wakeAt = now + kFollowTick;
        if (deadline && ask == Ask::None)
            wakeAt = std::min(wakeAt, *deadline);
        if (ask != Ask::None)
            wakeAt = std::min(wakeAt, giveUpAt);
        // poll skips a negative descriptor. Nothing here reads from the hooks' descriptors, so one
        // that fired can stay readable and would make each poll return at once; the connection
        // comes first so that a count of 1 leaves the others out.
        pollfd fds[3] = {{connection_->fd(), POLLIN, 0}, {hooks.cancelFd, POLLIN, 0}, {hooks.serverStopFd, POLLIN, 0}};
        // Once the run is being ended, only the connection counts.
        int n = ::poll(fds, ask == Ask::None ? 3 : 1, millisUntil(wakeAt, now));
        if (n == 0 && hooks.output)
            hooks.output({}); // the reader flushes on its own time
    }
    return outcome(ask, lost, gaveUp);
}

RunOutcome SshRun::outcome(Ask ask, bool lost, bool gaveUp)
{
    RunOutcome o;
    std::optional<int> code;
    if (!lost && !gaveUp) {
        int status = ssh_channel_get_exit_status(channel_);
        if (status >= 0)
            code = status;
    }
    const std::string on = where_.empty() ? std::string() : " on the backup host " + where_;
    switch (ask) {
    case Ask::Cancel:
        o.status = RunStatus::Cancelled;
        o.what = "was cancelled" + on;
        break;
    case Ask::Timeout:
        o.status = RunStatus::TimedOut;
        o.what = "timed out" + on;
        break;
    case Ask::Stop:
        o.status = RunStatus::Interrupted;
        o.what = "was ended: the server stopped";
        break;
    case Ask::None:
        o.exitCode = code;
        o.status = code && *code == 0 ? RunStatus::Succeeded : RunStatus::Failed;
        if (lost)
            o.what = "lost its connection to " + host_ + " (its processes there end with the connection)";
        else
            o.what = code ? "ended with exit code " + std::to_string(*code) + on : "ended without an exit code" + on;
        break;
    }
    if (gaveUp) {
        log::warning("a run over SSH did not end in time after it was asked to; its connection is given up",
                     {{"host", host_}});
        o.what += " (it did not confirm its end in time; its connection was closed)";
    }
    release(!lost && !gaveUp && ssh_channel_is_eof(channel_));
    // With 1.5 L kept, the last L is returned and 0.5 L counts as dropped, so the two add up to
    // all that was received, the note included.
    o.output = kept_.size() > kMaxRunOutput ? kept_.substr(kept_.size() - kMaxRunOutput) : kept_;
    o.dropped = dropped_ + (kept_.size() - o.output.size());
    return o;
}

} // namespace zarnexd
