#include "server/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

extern char** environ;

namespace zarnexd {
namespace {
int pidfdOpen(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

using SteadyClock = std::chrono::steady_clock;

// Owns both spawn structures, so that they are destroyed on whichever return spawn() takes.
struct SpawnAttrs {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t fa;
    SpawnAttrs()
    {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&fa);
    }
    ~SpawnAttrs()
    {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
};

// Keeps the newest bytes and counts the rest in `dropped`. Trimming waits until the buffer exceeds
// twice the maximum, so that the costly erase at the front is rare. With max 100, a buffer of 190
// that gets 20 more reaches 210, drops 110 and keeps 100. Callers that need the strict limit trim
// once more at the end.
void appendBounded(std::string& buf, const char* data, std::size_t n, std::size_t max, std::size_t& dropped)
{
    buf.append(data, n);
    if (buf.size() > 2 * max) {
        dropped += buf.size() - max;
        buf.erase(0, buf.size() - max);
    }
}

// Reads what is there without blocking; false at end of file.
bool drain(int fd, std::string& buf, std::size_t max, std::size_t& dropped)
{
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            appendBounded(buf, chunk, static_cast<std::size_t>(n), max, dropped);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;
    }
}
} // namespace

Child::~Child()
{
    if (valid()) {
        // A child that nobody waited for: end it rather than leave a zombie and a stray group.
        killGroup(SIGKILL);
        int st;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    release();
}

void Child::release()
{
    if (pidfd_ >= 0)
        ::close(pidfd_);
    if (outFd_ >= 0)
        ::close(outFd_);
    pidfd_ = outFd_ = -1;
    pid_ = -1;
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), pidfd_(o.pidfd_), outFd_(o.outFd_)
{
    o.pid_ = -1;
    o.pidfd_ = o.outFd_ = -1;
}

Child& Child::operator=(Child&& o) noexcept
{
    if (this != &o) {
        this->~Child();
        pid_ = o.pid_;
        pidfd_ = o.pidfd_;
        outFd_ = o.outFd_;
        o.pid_ = -1;
        o.pidfd_ = o.outFd_ = -1;
    }
    return *this;
}

Child Child::spawn(const SpawnRequest& req, std::string& error)
{
    int pipeFds[2] = {-1, -1};
    if (req.captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return {};
    }
    SpawnAttrs s;
    posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
    if (req.captureOutput) {
        posix_spawn_file_actions_adddup2(&s.fa, pipeFds[1], 1);
        posix_spawn_file_actions_adddup2(&s.fa, pipeFds[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&s.fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&s.fa, 1, 2);
    }
    // The server's sockets are not all close-on-exec; a child must never hold the listening socket.
    posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);
    if (!req.workDir.empty())
        posix_spawn_file_actions_addchdir_np(&s.fa, req.workDir.c_str());

    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setpgroup(&s.attr, 0);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "ZARNEXD_RUN=", 12) != 0)
            env.emplace_back(*e);
    env.push_back("ZARNEXD_RUN=" + req.tag);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string cmd = req.command;
    char sh[] = "/bin/sh";
    char dashC[] = "-c";
    char* argv[] = {sh, dashC, cmd.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &s.fa, &s.attr, argv, envp.data());
    if (req.captureOutput)
        ::close(pipeFds[1]);
    if (rc != 0) {
        if (req.captureOutput)
            ::close(pipeFds[0]);
        if (rc == ENOENT && !req.workDir.empty())
            error =
                "cannot start the command: start folder \"" + req.workDir + "\" does not exist (or /bin/sh is missing)";
        else
            error = std::string("cannot start the command: ") + std::strerror(rc);
        return {};
    }
    Child c;
    c.pid_ = pid;
    c.outFd_ = req.captureOutput ? pipeFds[0] : -1;
    if (c.outFd_ >= 0)
        ::fcntl(c.outFd_, F_SETFL, ::fcntl(c.outFd_, F_GETFL) | O_NONBLOCK);
    c.pidfd_ = pidfdOpen(pid);
    return c;
}

void Child::killGroup(int sig)
{
    if (pid_ > 0)
        ::kill(-pid_, sig);
}

ChildOutcome Child::wait(std::optional<std::chrono::milliseconds> timeout, int cancelFd, std::size_t maxOutput)
{
    ChildOutcome out;
    if (!valid())
        return out;
    auto deadline = timeout ? std::optional(SteadyClock::now() + *timeout) : std::nullopt;
    bool exited = false;
    while (!exited) {
        pollfd fds[3];
        nfds_t n = 0;
        int pidIdx = -1, outIdx = -1, cancelIdx = -1;
        if (cancelFd >= 0) {
            cancelIdx = static_cast<int>(n);
            fds[n++] = {cancelFd, POLLIN, 0};
        }
        if (pidfd_ >= 0) {
            pidIdx = static_cast<int>(n);
            fds[n++] = {pidfd_, POLLIN, 0};
        }
        if (outFd_ >= 0) {
            outIdx = static_cast<int>(n);
            fds[n++] = {outFd_, POLLIN, 0};
        }
        int wait = 200; // without a pidfd the shell is polled with waitid
        if (pidfd_ >= 0)
            wait = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
            if (left <= 0) {
                out.timedOut = true;
                break;
            }
            wait = wait < 0 ? static_cast<int>(std::min<long long>(left, 1 << 30))
                            : static_cast<int>(std::min<long long>(left, wait));
        }
        int r = n ? ::poll(fds, n, wait) : ::poll(nullptr, 0, wait);
        if (r < 0 && errno != EINTR)
            break;
        if (outIdx >= 0 && (fds[outIdx].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (!drain(outFd_, out.output, maxOutput, out.droppedBytes)) {
                ::close(outFd_);
                outFd_ = -1;
            }
        }
        if (pidIdx >= 0 && (fds[pidIdx].revents & POLLIN))
            exited = true;
        if (!exited && cancelIdx >= 0 && (fds[cancelIdx].revents & POLLIN)) {
            out.interrupted = true;
            break;
        }
        if (pidfd_ < 0) {
            siginfo_t si{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_)
                exited = true;
        }
    }
    if (exited && outFd_ >= 0) {
        // Give output still in flight a moment to arrive before ending what the shell left behind.
        auto until = SteadyClock::now() + std::chrono::milliseconds(100);
        while (outFd_ >= 0 && SteadyClock::now() < until) {
            pollfd p{outFd_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && !drain(outFd_, out.output, maxOutput, out.droppedBytes)) {
                ::close(outFd_);
                outFd_ = -1;
            }
        }
    }
    // The shell is alive or a zombie here, so its pid still names our group.
    killGroup(SIGKILL);
    if (outFd_ >= 0) {
        // Everything in the group is dying; read to end of file (bounded, in case a member escaped the group).
        auto until = SteadyClock::now() + std::chrono::milliseconds(500);
        while (outFd_ >= 0 && SteadyClock::now() < until) {
            pollfd p{outFd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && !drain(outFd_, out.output, maxOutput, out.droppedBytes))
                break;
        }
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (!out.timedOut && !out.interrupted) {
        if (WIFEXITED(status))
            out.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            out.signal = WTERMSIG(status);
    }
    if (out.output.size() > maxOutput) {
        out.droppedBytes += out.output.size() - maxOutput;
        out.output.erase(0, out.output.size() - maxOutput);
    }
    release();
    return out;
}

int killTagged(const std::string& tag)
{
    if (tag.empty())
        return 0;
    std::string marker = "ZARNEXD_RUN=" + tag;
    pid_t self = ::getpid();
    pid_t ownGroup = ::getpgrp();
    std::set<pid_t> groups;
    int found = 0;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            if (pid <= 0 || *end || pid == self)
                continue;
            std::ifstream env("/proc/" + std::string(e->d_name) + "/environ", std::ios::binary);
            std::string data((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
            std::size_t at = 0;
            bool tagged = false;
            while (at < data.size()) {
                std::size_t z = data.find('\0', at);
                if (z == std::string::npos)
                    z = data.size();
                if (data.compare(at, z - at, marker) == 0)
                    tagged = true;
                at = z + 1;
            }
            if (!tagged)
                continue;
            ++found;
            pid_t pg = ::getpgid(static_cast<pid_t>(pid));
            if (pg > 0 && pg != ownGroup)
                groups.insert(pg);
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        ::closedir(d);
    }
    for (pid_t g : groups)
        ::kill(-g, SIGKILL);
    return found;
}

// The stop flags are looked at before code and signal. A cancelled run has neither of these from
// wait(), so it is described as "ended".
std::string describe(const ChildOutcome& o)
{
    if (o.timedOut)
        return "timed out";
    if (o.interrupted)
        return "interrupted";
    if (o.exitCode)
        return "exit code " + std::to_string(*o.exitCode);
    if (o.signal)
        return "killed by signal " + std::to_string(o.signal);
    return "ended";
}

} // namespace zarnexd
