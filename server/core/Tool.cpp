/*
 * Finds a program, starts it and collects what it prints, under one deadline. runTool opens a pipe
 * for each output stream, has spawnTool start the child, then polls the pipes and the child's
 * pidfd until all have ended or time runs out. It then reaps the child and turns its wait status
 * into an exit code or an error. The program's path must be resolved beforehand, for instance by
 * findProgram, as spawnTool does not search PATH.
 */
#include "server/core/Tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace zarnexd {
namespace {
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kErrorTail = 2000;

// Owns one descriptor and closes it on destruction, so each early return in runTool releases its
// pipes. Copying is deleted because two owners would close the same number twice.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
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
    int fd_ = -1;
};

std::string lastPart(const std::string& s)
{
    std::string t = s;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
        t.pop_back();
    if (t.size() > kErrorTail)
        t = "..." + t.substr(t.size() - kErrorTail);
    return t;
}

// Reads what the pipe holds; false once it is at its end.
bool readSome(int fd, std::string& into, std::size_t max)
{
    char buf[65536];
    // Reads until the pipe is empty, so the descriptor must be non-blocking; otherwise the last
    // read could hold up runTool past its deadline.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // Output beyond max is still read, then thrown away: a pipe left full would block the
            // tool in its write. With max 100 and 90 bytes held, a read of 50 keeps 10.
            std::size_t room = into.size() < max ? max - into.size() : 0;
            into.append(buf, std::min(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}
} // namespace

std::vector<std::string> currentEnvironment(const std::vector<std::string>& dropPrefixes)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        bool drop = false;
        // A plain prefix match on NAME=VALUE: "FOO" also drops FOOBAR=1, "FOO=" drops just FOO,
        // and an empty prefix drops every entry.
        for (const auto& p : dropPrefixes)
            drop = drop || std::strncmp(*e, p.c_str(), p.size()) == 0;
        if (!drop)
            env.emplace_back(*e);
    }
    return env;
}

Result<std::string> findProgram(const std::string& name)
{
    if (name.empty())
        return fail(protocol::kInternalError, "no program named");
    auto runnable = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) {
        if (runnable(name))
            return name;
        return fail(protocol::kInternalError, "\"" + name + "\" is not an executable program");
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        // Empty PATH entries are skipped, not taken as the current directory.
        if (!dir.empty() && runnable(dir + "/" + name))
            return dir + "/" + name;
        start = end + 1;
    }
    return fail(protocol::kInternalError, "\"" + name + "\" is not found on PATH (" + dirs + ")");
}

void inOwnGroupWithDefaultSignals(posix_spawnattr_t& attr)
{
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The action of SIGKILL and SIGSTOP cannot be changed, so they stay out of the set to reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 means a new group whose id is the child's pid, which lets runTool kill the whole
    // group through -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

namespace {
// Starts the tool in a process group of its own, standard input /dev/null, its output on `out` and `err`,
// every signal at its default; answers posix_spawn's code.
int spawnTool(const ToolRequest& req, int out, int err, pid_t& pid)
{
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The duplicates at 1 and 2 do not inherit the pipes' close-on-exec flag, so they survive into
    // the tool. The closefrom must stay after them, or it would close out and err before they are
    // duplicated.
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    inOwnGroupWithDefaultSignals(attr);

    // posix_spawn takes null-ended arrays of non-const char pointers; these copies own the text
    // and must live until it returns.
    std::vector<std::string> args = req.argv, env = req.env;
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid, req.argv.front().c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc;
}
} // namespace

Result<ToolOutput> runTool(const ToolRequest& req)
{
    if (req.argv.empty())
        return fail(protocol::kInternalError, "no program to run");
    const std::string& program = req.argv.front();
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return fail(protocol::kInternalError, std::string("cannot create a pipe: ") + std::strerror(errno));
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0)
        return fail(protocol::kInternalError, std::string("cannot create a pipe: ") + std::strerror(errno));
    Fd errRead(errPipe[0]), errWrite(errPipe[1]);

    pid_t pid = -1;
    int rc = spawnTool(req, outWrite.get(), errWrite.get(), pid);
    // The parent must drop its own write ends, or the pipes would never reach their end while it
    // reads them.
    outWrite.reset();
    errWrite.reset();
    if (rc != 0)
        return fail(protocol::kInternalError, "cannot start \"" + program + "\": " + std::strerror(rc));
    // A pidfd becomes readable when the process exits, so one poll can watch for output and exit
    // together.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);

    ToolOutput result;
    bool outOpen = true, errOpen = true, exited = false, timedOut = false;
    const auto deadline = SteadyClock::now() + req.timeout;
    while (outOpen || errOpen || !exited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        // poll ignores a negative descriptor and reports no events for it, so sources that have
        // ended keep their slots.
        pollfd p[3] = {{outOpen ? outRead.get() : -1, POLLIN, 0},
                       {errOpen ? errRead.get() : -1, POLLIN, 0},
                       {exited ? -1 : pidfd.get(), POLLIN, 0}};
        int n = ::poll(p, 3, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR)
            break;
        if (pidfd.get() < 0) // no pidfd: the pipes' end stands for the tool's end
            exited = !outOpen && !errOpen;
        if (outOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            outOpen = readSome(outRead.get(), result.out, req.maxOutput);
        if (errOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR)))
            errOpen = readSome(errRead.get(), result.err, req.maxOutput);
        if (!exited && (p[2].revents & POLLIN))
            exited = true;
    }
    // Must come before waitpid, after which the pid may belong to another process. The negative
    // pid addresses the group, the positive one the child itself.
    if (timedOut) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Checked before the wait status, which would otherwise report the SIGKILL sent above as a
    // death by signal.
    if (timedOut)
        return fail(protocol::kTimedOut, "\"" + program + "\" did not answer within " +
                                             std::to_string(req.timeout.count()) + " ms" +
                                             (result.err.empty() ? "" : ": " + lastPart(result.err)));
    if (WIFSIGNALED(status))
        return fail(protocol::kInternalError, "\"" + program + "\" was killed by signal " +
                                                  std::to_string(WTERMSIG(status)) +
                                                  (result.err.empty() ? "" : ": " + lastPart(result.err)));
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace zarnexd
