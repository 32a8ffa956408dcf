// zarnexd-supervise: the parent of one run's shell, and through PR_SET_CHILD_SUBREAPER of every process the
// run starts, however it detaches (setsid, a double fork, a changed environment). It ends them all when the
// shell ends, when it is told to stop (SIGTERM, SIGINT, SIGHUP) and when the server that started it dies.
//
//   zarnexd-supervise [--user NAME --uid N --gid N --groups N,N... --home DIR] [--dir DIR] [--detached]
//                     [--grace-ms N] [--hold] -- COMMAND
//   zarnexd-supervise --order
//
// With --hold it gets ready and then waits for one byte on descriptor 3 before it starts the shell: the
// server starts it while it records the run, and says "go" once the record is written. Without that byte
// (the descriptor closed, the server gone, a signal) it ends and nothing of the command runs.
//
// With --order it is started ahead of any run and waits on descriptor 3 for its whole order, which is also
// its go: a 32-bit length, then the number of arguments, the arguments of the first form (options, "--",
// COMMAND) and the environment the shell gets, each string as a 32-bit length and its bytes (lengths in
// this machine's byte order). A descriptor passed with the order's first bytes (SCM_RIGHTS) becomes the
// shell's standard output and error. As with --hold, it ends without running anything when no order comes.
// Once a run is over and nothing of it is left, it says "ready" after the run's end and waits for the next
// order; it ends instead when it was told to stop, when the server is gone, and when a process of the run
// still lives (a detached run's).
//
// Standard input, output and error pass to the shell unchanged. File descriptor 3 carries one line per event
// to the server: "started PID" once /bin/sh has been executed, or "error TEXT" when it could not be started;
// then, when the run is over, "exit N" or "signal N" for the shell's end. With --detached only the shell's
// own process group is the run: what the shell moved out of it is left running.
//
// Single-threaded, no exceptions; signals are read through a signalfd, so no handler runs asynchronously.
// It asks nothing of the name service (the server passes the user's groups) and is linked statically: no
// loader work before main.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {
constexpr int kStatusFd = 3;

struct Options {
    bool switchUser = false;
    std::string user;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string home;
    std::string dir;
    bool detached = false;
    bool hold = false;
    bool ordered = false; // the options come on descriptor 3 (--order)
    long graceMs = 1000;
    std::string command;
};

void report(const std::string& line)
{
    std::string l = line + "\n";
    const char* p = l.data();
    std::size_t left = l.size();
    while (left > 0) {
        ssize_t n = ::write(kStatusFd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the server is gone; nobody to tell
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

long long nowMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool parseNumber(const char* s, long long& out)
{
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(s, &end, 10);
    return errno == 0 && end != s && *end == '\0' && out >= 0;
}

bool parse(int argc, char** argv, Options& o)
{
    bool haveUid = false, haveGid = false, haveGroups = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--detached") {
            o.detached = true;
            continue;
        }
        if (a == "--hold") {
            o.hold = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char* v = argv[++i];
        long long n = 0;
        if (a == "--user") {
            o.user = v;
            o.switchUser = true;
        } else if (a == "--uid" && parseNumber(v, n)) {
            o.uid = static_cast<uid_t>(n);
            haveUid = true;
        } else if (a == "--gid" && parseNumber(v, n)) {
            o.gid = static_cast<gid_t>(n);
            haveGid = true;
        } else if (a == "--groups") {
            std::string list = v;
            for (std::size_t at = 0; at <= list.size();) {
                std::size_t comma = std::min(list.find(',', at), list.size());
                long long g = 0;
                if (!parseNumber(list.substr(at, comma - at).c_str(), g))
                    return false;
                o.groups.push_back(static_cast<gid_t>(g));
                at = comma + 1;
            }
            haveGroups = true;
        } else if (a == "--home") {
            o.home = v;
        } else if (a == "--dir") {
            o.dir = v;
        } else if (a == "--grace-ms" && parseNumber(v, n)) {
            o.graceMs = static_cast<long>(n);
        } else {
            return false;
        }
    }
    if (i != argc - 1 || (o.switchUser && (!haveUid || !haveGid || !haveGroups)))
        return false;
    o.command = argv[i];
    return true;
}

// What a failed chdir into the run's start folder means.
std::string startFolderError(const Options& o, int error)
{
    if (error == ENOENT || error == ENOTDIR)
        return "start folder \"" + o.dir + "\" does not exist";
    return "cannot enter the start folder \"" + o.dir + "\": " + std::strerror(error);
}

// Enters the run's start folder; what went wrong, or nothing.
std::string enterStartFolder(const Options& o)
{
    if (o.dir.empty() || ::chdir(o.dir.c_str()) == 0)
        return {};
    return startFolderError(o, errno);
}

// The shell, started without a fork where the run keeps this process's user: the folder is entered here
// (it is the same user's), and a failed exec is reported through the memory the vfork shares. Answers the
// shell's pid, or -1 with `why` filled.
//
// vfork rather than posix_spawn: this process installs no handler, so the child need not reset every
// signal's disposition one by one as posix_spawn does (two sigaction calls per signal); it unblocks the
// signals, gives SIGPIPE back its default and executes the shell.
pid_t spawnShell(const Options& o, std::string& why)
{
    sigset_t none;
    sigemptyset(&none);
    std::string cmd = o.command;
    char sh[] = "/bin/sh";
    char dashC[] = "-c";
    char* argv[] = {sh, dashC, cmd.data(), nullptr};
    char** env = environ;
    // The child enters the start folder itself: a vfork child has its own working folder, so this process
    // keeps its own for the next order.
    const char* dir = o.dir.empty() ? nullptr : o.dir.c_str();
    volatile int dirError = 0;
    volatile int execError = 0;
    pid_t pid = ::vfork();
    if (pid == 0) {
        if (dir && ::chdir(dir) != 0) {
            dirError = errno;
            ::_exit(127);
        }
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve("/bin/sh", argv, env);
        execError = errno;
        ::_exit(127);
    }
    if (pid < 0) {
        why = std::string("cannot start /bin/sh: ") + std::strerror(errno);
        return -1;
    }
    if (dirError != 0 || execError != 0) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        why = dirError != 0 ? startFolderError(o, dirError)
                            : std::string("cannot execute /bin/sh: ") + std::strerror(execError);
        return -1;
    }
    return pid;
}

// The shell's side of the fork: becomes the run's user, enters the start folder and executes /bin/sh. Any
// failure is written to `errFd` (close-on-exec, so a successful exec leaves it empty).
[[noreturn]] void failStart(int errFd, const std::string& text)
{
    [[maybe_unused]] auto n = ::write(errFd, text.data(), text.size());
    ::_exit(127);
}

[[noreturn]] void startShell(const Options& o, int errFd)
{
    auto fail = [errFd](const std::string& text) { failStart(errFd, text); };
    ::setpgid(0, 0);
    if (o.switchUser) {
        if (::setgroups(o.groups.size(), o.groups.data()) != 0)
            fail("cannot set the groups of user \"" + o.user + "\": " + std::strerror(errno));
        if (::setgid(o.gid) != 0)
            fail("cannot change to group " + std::to_string(o.gid) + ": " + std::strerror(errno));
        if (::setuid(o.uid) != 0)
            fail("cannot change to user \"" + o.user + "\": " + std::strerror(errno));
        // A server that switches users without being root holds capabilities (CAP_SETUID, ...) that a change
        // between two other users leaves in place: the run is given none of them.
        if (o.uid != 0) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct none[2] = {};
            if ((::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) ||
                ::syscall(SYS_capset, &header, none) != 0)
                fail("cannot give up the server's capabilities for user \"" + o.user + "\": " + std::strerror(errno));
        }
        // A privilege that could be taken back was not given up.
        if (::getuid() != o.uid || ::geteuid() != o.uid || ::getgid() != o.gid || ::getegid() != o.gid ||
            (o.uid != 0 && ::setuid(0) == 0))
            fail("the privileges of the server were not dropped for user \"" + o.user + "\"");
        ::setenv("HOME", o.home.c_str(), 1);
        ::setenv("USER", o.user.c_str(), 1);
        ::setenv("LOGNAME", o.user.c_str(), 1);
    }
    if (std::string why = enterStartFolder(o); !why.empty())
        fail(why);
    sigset_t none;
    sigemptyset(&none);
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::string cmd = o.command;
    char sh[] = "/bin/sh";
    char dashC[] = "-c";
    char* argv[] = {sh, dashC, cmd.data(), nullptr};
    ::execv("/bin/sh", argv);
    failStart(errFd, std::string("cannot execute /bin/sh: ") + std::strerror(errno));
}

struct Proc {
    pid_t pid;
    pid_t pgrp;
};

// Every live or zombie process below this one, found through the parent links in /proc (the kernel here
// need not offer /proc/PID/task/TID/children).
std::vector<Proc> descendants()
{
    struct Entry {
        pid_t pid, ppid, pgrp;
    };
    std::vector<Entry> all;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            char path[300];
            std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
            int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            char buf[1024];
            ssize_t n = ::read(fd, buf, sizeof buf - 1);
            ::close(fd);
            if (n <= 0)
                continue;
            buf[n] = '\0';
            const char* rp = std::strrchr(buf, ')');
            char state = 0;
            int ppid = 0, pgrp = 0;
            if (!rp || std::sscanf(rp + 1, " %c %d %d", &state, &ppid, &pgrp) != 3)
                continue;
            all.push_back({static_cast<pid_t>(std::atoi(e->d_name)), ppid, pgrp});
        }
        ::closedir(d);
    }
    std::set<pid_t> below{::getpid()};
    std::vector<Proc> out;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& e : all)
            if (below.count(e.ppid) && below.insert(e.pid).second) {
                out.push_back({e.pid, e.pgrp});
                grew = true;
            }
    }
    return out;
}

class Supervisor {
public:
    explicit Supervisor(Options o) : o_(std::move(o)) {}

    int run()
    {
        ::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC);
        ::signal(SIGPIPE, SIG_IGN);
        // Orphans anywhere below come to this process instead of init, so none is out of reach.
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
            report(std::string("error cannot become a subreaper: ") + std::strerror(errno));
            return 1;
        }
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
            sigaddset(&set, s);
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
        sigFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        watchServer();
        if (o_.hold && !awaitGo())
            return 1;
        if (!o_.ordered)
            return runOnce();
        for (bool ranOne = false;; ranOne = true) {
            std::string order;
            int out = -1;
            if (!awaitOrder(order, out)) {
                if (out >= 0)
                    ::close(out);
                // After a run, a server that lets go of this process between orders is its normal end.
                return ranOne && order.empty() && !serverGone_ ? 0 : 1;
            }
            const bool taken = takeOrder(order);
            if (taken && out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            if (!taken) {
                if (out >= 0)
                    ::close(out);
                report("error zarnexd-supervise: bad order");
                return 2;
            }
            // Kept open until the run's end is reported, so the server sees that end and the end of the
            // output together, with one wake-up.
            runOut_ = out;
            int code = runOnce();
            if (!reusable_)
                return code;
            shell_ = -1;
            shellStatus_.reset();
        }
    }

private:
    // One run: the shell, its watch and its end. Answers the exit code for this process.
    int runOnce()
    {
        reusable_ = false;
        if (!o_.switchUser) {
            std::string why;
            shell_ = spawnShell(o_, why);
            if (shell_ < 0) {
                report("error " + why);
                return 1;
            }
        } else if (!forkShell()) {
            return 1;
        }
        report("started " + std::to_string(shell_));
        // The supervisor writes nothing of its own; the run's output pipe belongs to the run.
        int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devNull >= 0) {
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
            ::close(devNull);
        }

        bool stopAll = watch();
        if (stopAll || !o_.detached)
            endTree(o_.detached);
        if (!shellStatus_)
            return 125;
        // Another order only from a server still there, after a run that ended of itself and left no process
        // behind: as the subreaper, a process of it still alive anywhere would be a child here.
        reusable_ = o_.ordered && !stopAll && !serverGone_ && !reap();
        if (runOut_ >= 0) {
            ::close(runOut_);
            runOut_ = -1;
        }
        const int st = *shellStatus_;
        const bool signalled = WIFSIGNALED(st);
        std::string end =
            signalled ? "signal " + std::to_string(WTERMSIG(st)) : "exit " + std::to_string(WEXITSTATUS(st));
        report(reusable_ ? end + "\nready" : end);
        return signalled ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
    }

    // The shell through a fork, for a run under another user: the child takes on the user before exec.
    bool forkShell()
    {
        int errPipe[2];
        if (::pipe2(errPipe, O_CLOEXEC) != 0) {
            report(std::string("error cannot create a pipe: ") + std::strerror(errno));
            return false;
        }
        shell_ = ::fork();
        if (shell_ < 0) {
            report(std::string("error cannot fork: ") + std::strerror(errno));
            return false;
        }
        if (shell_ == 0) {
            ::close(errPipe[0]);
            startShell(o_, errPipe[1]);
        }
        ::setpgid(shell_, shell_); // also here, so the group exists before any signal is sent to it
        ::close(errPipe[1]);
        std::string failure;
        char buf[512];
        for (ssize_t n; (n = ::read(errPipe[0], buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            failure.append(buf, static_cast<std::size_t>(n));
        }
        ::close(errPipe[0]);
        if (!failure.empty()) {
            int st;
            while (::waitpid(shell_, &st, 0) < 0 && errno == EINTR) {
            }
            report("error " + failure);
            return false;
        }
        return true;
    }

    // The server's pidfd: readable once the server has died, however it died. Parent-death signals are
    // tied to the thread that spawned us, and a server thread may end long before its run does.
    void watchServer()
    {
        pid_t parent = ::getppid();
        serverFd_ = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
        if (serverFd_ < 0)
            ::prctl(PR_SET_PDEATHSIG, SIGTERM); // an older kernel: the next best thing
        if (::getppid() != parent)
            serverGone_ = true; // it died before we could watch it
    }

    // Waits until the status descriptor can be read (or is closed); false when the server is gone or a signal
    // other than a child's came.
    bool awaitStatus()
    {
        for (;;) {
            if (serverGone_)
                return false;
            pollfd fds[3] = {{kStatusFd, POLLIN, 0}, {sigFd_, POLLIN, 0}, {serverFd_, POLLIN, 0}};
            int n = serverFd_ >= 0 ? 3 : 2;
            if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
                return true;
            if (n == 3 && (fds[2].revents & (POLLIN | POLLHUP))) {
                serverGone_ = true;
                return false;
            }
            signalfd_siginfo si;
            while (::read(sigFd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
                if (si.ssi_signo != SIGCHLD)
                    return false;
        }
    }

    // Waits for the server's go on the status descriptor; false when it will not come.
    bool awaitGo()
    {
        for (;;) {
            if (!awaitStatus())
                return false;
            char go = 0;
            ssize_t r = ::read(kStatusFd, &go, 1);
            if (r < 0 && errno == EINTR)
                continue;
            return r == 1;
        }
    }

    // Waits for the whole order on the status descriptor; false when it will not come (the descriptor
    // closed before its end, the server gone, a signal).
    // A descriptor that came with it is put in `out` (close-on-exec), also when the order is not whole.
    bool awaitOrder(std::string& order, int& out)
    {
        std::uint32_t want = 0;
        bool haveLength = false;
        for (;;) {
            if (!awaitStatus())
                return false;
            char buf[65536];
            // Nothing follows an order before this process has answered it, so the length and what comes
            // after it may be read at once.
            std::size_t left = haveLength ? want + sizeof want - order.size() : sizeof buf;
            iovec iov{buf, std::min(left, sizeof buf)};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t r = ::recvmsg(kStatusFd, &msg, MSG_CMSG_CLOEXEC);
            if (r < 0 && errno == EINTR)
                continue;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
                    if (out >= 0)
                        ::close(out);
                    out = fd;
                }
            if (r <= 0)
                return false;
            order.append(buf, static_cast<std::size_t>(r));
            if (!haveLength && order.size() >= sizeof want) {
                std::memcpy(&want, order.data(), sizeof want);
                haveLength = true;
                if (want > (64u << 20))
                    return false;
            }
            if (haveLength && order.size() >= want + sizeof want) {
                // Bytes past the order's end are not a server's: they leave the order unsound (an empty
                // one, which takeOrder refuses).
                const bool whole = order.size() == want + sizeof want;
                order.erase(0, sizeof want);
                if (!whole)
                    order.clear();
                return true;
            }
        }
    }

    // The order's arguments become the options, its environment the shell's; false for a malformed order.
    bool takeOrder(const std::string& order)
    {
        std::vector<std::string> strings;
        std::size_t at = 0;
        auto word = [&](std::uint32_t& v) {
            if (order.size() - at < sizeof v)
                return false;
            std::memcpy(&v, order.data() + at, sizeof v);
            at += sizeof v;
            return true;
        };
        std::uint32_t argCount = 0;
        if (!word(argCount))
            return false;
        while (at < order.size()) {
            std::uint32_t len = 0;
            if (!word(len) || order.size() - at < len)
                return false;
            strings.emplace_back(order, at, len);
            at += len;
        }
        if (argCount > strings.size())
            return false;
        args_.assign(strings.begin(), strings.begin() + argCount);
        env_.assign(strings.begin() + argCount, strings.end());
        std::vector<char*> argv{const_cast<char*>("zarnexd-supervise")};
        for (auto& a : args_)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        Options o;
        if (!parse(static_cast<int>(argv.size()) - 1, argv.data(), o) || o.hold)
            return false;
        o.ordered = true;
        o_ = std::move(o);
        envp_.clear();
        for (auto& e : env_)
            envp_.push_back(e.data());
        envp_.push_back(nullptr);
        environ = envp_.data();
        return true;
    }

    // Reaps every child that has ended; false once there is no child left at all. As the subreaper this
    // process then has no descendant either: an orphan anywhere below would have become its child.
    bool reap()
    {
        for (;;) {
            int st = 0;
            pid_t p = ::waitpid(-1, &st, WNOHANG);
            if (p < 0 && errno == EINTR)
                continue;
            if (p < 0)
                return errno != ECHILD;
            if (p == 0)
                return true;
            if (p == shell_)
                shellStatus_ = st;
        }
    }

    // Waits up to `ms` for a signal or the server's end; true when the run must stop.
    bool waitEvent(int ms)
    {
        pollfd fds[2] = {{sigFd_, POLLIN, 0}, {serverFd_, POLLIN, 0}};
        int n = serverFd_ >= 0 ? 2 : 1;
        if (::poll(fds, static_cast<nfds_t>(n), ms) <= 0)
            return false;
        bool stop = false;
        if (n == 2 && (fds[1].revents & (POLLIN | POLLHUP))) {
            serverGone_ = true;
            stop = true;
            ::close(serverFd_); // stays readable: watching it on would turn every later wait into a spin
            serverFd_ = -1;
        }
        signalfd_siginfo si;
        while (::read(sigFd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
            if (si.ssi_signo != SIGCHLD)
                stop = true;
        return stop;
    }

    // Until the shell ends or the run must stop; true for the latter.
    bool watch()
    {
        if (serverGone_)
            return true;
        for (;;) {
            reap();
            if (shellStatus_)
                return false;
            if (waitEvent(-1))
                return true;
        }
    }

    // TERM to everything still there (only the shell's group when detached), KILL to what outlives the
    // grace, until nothing is left; every child is reaped on the way.
    void endTree(bool groupOnly)
    {
        const long long start = nowMs();
        const long long hardAt = start + o_.graceMs;
        const long long giveUpAt = hardAt + 5000; // unkillable (in the kernel's D state): stop trying
        std::set<pid_t> termed;
        for (;;) {
            if (!reap())
                return;
            std::vector<Proc> procs = descendants();
            if (groupOnly) {
                std::vector<Proc> members;
                for (const auto& p : procs)
                    if (p.pgrp == shell_)
                        members.push_back(p);
                procs.swap(members);
            }
            if (procs.empty())
                return;
            long long now = nowMs();
            if (now >= giveUpAt)
                return;
            bool hard = now >= hardAt;
            for (const auto& p : procs) {
                if (hard) {
                    ::kill(p.pid, SIGKILL);
                } else if (termed.insert(p.pid).second) {
                    ::kill(p.pid, SIGTERM);
                    ::kill(p.pid, SIGCONT); // a stopped process acts on TERM only once it runs
                }
            }
            waitEvent(hard ? 10 : static_cast<int>(std::min<long long>(20, hardAt - now)));
        }
    }

    Options o_;
    std::vector<std::string> args_; // an order's
    std::vector<std::string> env_;
    std::vector<char*> envp_;
    int sigFd_ = -1;
    int serverFd_ = -1;
    bool serverGone_ = false;
    pid_t shell_ = -1;
    std::optional<int> shellStatus_;
    bool reusable_ = false; // the last run is over and left nothing: another order may come
    int runOut_ = -1;       // the run's output pipe, as the order passed it
};
} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (argc == 2 && std::strcmp(argv[1], "--order") == 0)
        o.ordered = true;
    else if (!parse(argc, argv, o)) {
        report("error zarnexd-supervise: bad command line");
        std::fputs("usage: zarnexd-supervise [--user NAME --uid N --gid N --home DIR] [--dir DIR] [--detached] "
                   "[--grace-ms N] [--hold] -- COMMAND\n       zarnexd-supervise --order\n",
                   stderr);
        return 2;
    }
    return Supervisor(std::move(o)).run();
}
