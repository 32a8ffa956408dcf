// Run( command ): a child in its own process group, watched through a pidfd, so the time limit can
// take down the whole tree the command started and every child is reaped.
#include "server/quor/Internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace quor::detail {
namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

int pidfdOpen(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int exitCode(int status)
{
    if (status == -1)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

int msUntil(std::chrono::steady_clock::time_point t)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
    return ms <= 0 ? 0 : ms > 1000 ? 1000 : static_cast<int>(ms + 1);
}

// Reads what is there; false at end of file.
bool drain(Context& ctx, int fd)
{
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            ctx.write(std::string_view(buf, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

} // namespace

int runProgram(Context& ctx, const std::string& command)
{
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        throw RunError{std::string("Run: cannot create a pipe: ") + std::generic_category().message(errno)};
    Fd readEnd(p[0]), writeEnd(p[1]);
    ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3); // the server's sockets and files stay its own

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, dflt;
    sigemptyset(&none);
    sigemptyset(&dflt);
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&dflt, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string argv0 = "sh", argv1 = "-c", argv2 = command;
    char* argv[] = {argv0.data(), argv1.data(), argv2.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    writeEnd.reset();
    if (rc != 0)
        throw RunError{std::string("Run: cannot start /bin/sh: ") + std::generic_category().message(rc)};

    Fd pidfd(pidfdOpen(pid));
    bool readOpen = true;
    int status = 0;
    bool exited = false;
    // Until the shell ends: copy its output, and stop everything at the deadline.
    while (!exited) {
        if (ctx.expired()) {
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            ctx.timeUp();
        }
        pollfd fds[2] = {{readOpen ? readEnd.get() : -1, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
        // Without a pidfd (an old kernel) the exit is looked for at least every 50 ms.
        const int wait = pidfd.get() >= 0 ? msUntil(ctx.deadline) : std::min(msUntil(ctx.deadline), 50);
        const int n = ::poll(fds, 2, wait);
        if (n < 0 && errno != EINTR)
            break;
        if (readOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            readOpen = drain(ctx, readEnd.get());
        if (pidfd.get() < 0 || (fds[1].revents & POLLIN)) {
            // The shell is a zombie until reaped, so its process group id cannot be reused yet: kill what it left
            // running in the background first, then reap it.
            siginfo_t info{};
            const int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if (w == 0 && info.si_pid == pid) {
                ::kill(-pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                exited = true;
            } else if (w < 0 && errno == ECHILD) {
                // A process that ignores SIGCHLD has its children reaped by the kernel: no exit code to read.
                ::kill(-pid, SIGKILL);
                status = -1;
                exited = true;
            }
        }
    }
    if (!exited) {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // The rest of the output; a process outside the group that still holds the pipe is not waited for long.
    const auto until = std::min(ctx.deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    while (readOpen && std::chrono::steady_clock::now() < until) {
        pollfd f{readEnd.get(), POLLIN, 0};
        if (::poll(&f, 1, msUntil(until)) > 0)
            readOpen = drain(ctx, readEnd.get());
    }
    return exitCode(status);
}

} // namespace quor::detail
