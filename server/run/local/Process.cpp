#include "server/run/local/Process.h"
#include "server/core/Tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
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
    // Descriptors 0 to 3 of the supervisor (`outFd` < 0: no output is taken), and its own process group
    // with every signal at its default and none blocked.
    void setUp(int outFd, int statusFd)
    {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (outFd >= 0) {
            posix_spawn_file_actions_adddup2(&fa, outFd, 1);
            posix_spawn_file_actions_adddup2(&fa, outFd, 2);
        } else {
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
        }
        posix_spawn_file_actions_adddup2(&fa, statusFd, 3);
        // The server's sockets are not all close-on-exec; a child must never hold the listening socket.
        posix_spawn_file_actions_addclosefrom_np(&fa, 4);
        inOwnGroupWithDefaultSignals(attr);
    }
};

// The user's groups as the supervisor takes them ("N,N,..."), its own group first: the supervisor asks no
// name service itself.
std::string groupList(const RunAs& user)
{
    std::vector<gid_t> groups(64);
    int n = static_cast<int>(groups.size());
    while (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &n) < 0) {
        if (n <= static_cast<int>(groups.size()))
            n = static_cast<int>(groups.size()) * 2;
        groups.resize(static_cast<std::size_t>(n));
    }
    std::string list = std::to_string(user.gid);
    for (int i = 0; i < n; ++i) {
        if (groups[static_cast<std::size_t>(i)] == user.gid)
            continue;
        list += ',';
        list += std::to_string(groups[static_cast<std::size_t>(i)]);
    }
    return list;
}

// The supervisor's options for a run of `req`, its command last: on its command line, or in its order.
std::vector<std::string> supervisorOptions(const SpawnRequest& req)
{
    std::vector<std::string> args;
    if (req.runAs && (req.runAs->uid != ::geteuid() || req.runAs->gid != ::getegid()))
        args.insert(args.end(),
                    {"--user", req.runAs->name, "--uid", std::to_string(req.runAs->uid), "--gid",
                     std::to_string(req.runAs->gid), "--groups", groupList(*req.runAs), "--home", req.runAs->home});
    if (!req.workDir.empty())
        args.insert(args.end(), {"--dir", req.workDir});
    if (req.detached)
        args.push_back("--detached");
    if (req.hold)
        args.push_back("--hold");
    args.insert(args.end(), {"--grace-ms", std::to_string(Child::kGrace.count()), "--", req.command});
    return args;
}

// The strings' pointers, ended by a null one, for an exec.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (auto& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// The run's environment (runEnvironment: nothing of the server's own) with the run's tag, last.
std::vector<std::string> taggedEnvironment(const SpawnRequest& req)
{
    std::vector<std::string> env = runEnvironment(req.runAs);
    env.push_back("ZARNEXD_RUN=" + req.tag);
    return env;
}

void appendBounded(std::string& buf, const char* data, std::size_t n, std::size_t max, std::size_t& dropped)
{
    buf.append(data, n);
    if (buf.size() > 2 * max) {
        dropped += buf.size() - max;
        buf.erase(0, buf.size() - max);
    }
}

// Reads what is there without blocking; false at end of file.
bool drain(int fd, std::string& buf, std::size_t max, std::size_t& dropped,
           const std::function<void(std::string_view)>& seen = {})
{
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            appendBounded(buf, chunk, static_cast<std::size_t>(n), max, dropped);
            if (seen)
                seen(std::string_view(chunk, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;
    }
}

// Whether a supervisor's report holds its "ready" line: the run is over and it waits for another order.
bool endsReady(const std::string& report)
{
    return report.rfind("ready\n", 0) == 0 || report.find("\nready\n") != std::string::npos;
}
} // namespace

namespace {
// Function-local, so that a setting made during static initialisation finds it constructed.
struct SupervisorSetting {
    Mutex mutex;
    std::string path GUARDED_BY(mutex);
};
SupervisorSetting& supervisorSetting()
{
    static SupervisorSetting s;
    return s;
}
} // namespace

void setSupervisorPath(const std::string& path)
{
    auto& s = supervisorSetting();
    MutexLock g(s.mutex);
    s.path = path;
}

std::string supervisorPath()
{
    {
        auto& s = supervisorSetting();
        MutexLock g(s.mutex);
        if (!s.path.empty())
            return s.path;
    }
    if (const char* env = std::getenv("ZARNEXD_SUPERVISE"); env && *env)
        return env;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path(".") : self.parent_path()) / "zarnexd-supervise";
}

Child::~Child()
{
    // A run that nobody waited for: end it rather than leave processes and a zombie behind.
    if (valid())
        wait(std::chrono::milliseconds(0), -1, 0);
    release();
}

void Child::release()
{
    for (int* fd : {&pidfd_, &outFd_, &statusFd_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    pid_ = shellPid_ = -1;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), shellPid_(o.shellPid_), pidfd_(o.pidfd_), outFd_(o.outFd_), statusFd_(o.statusFd_),
      detached_(o.detached_), held_(o.held_), idle_(o.idle_), reusable_(o.reusable_), orderPipe_(o.orderPipe_),
      supervisor_(std::move(o.supervisor_)), order_(std::move(o.order_)), statusKept_(std::move(o.statusKept_)),
      lease_(std::move(o.lease_))
{
    o.pid_ = o.shellPid_ = -1;
    o.pidfd_ = o.outFd_ = o.statusFd_ = -1;
}

Child& Child::operator=(Child&& o) noexcept
{
    if (this != &o) {
        this->~Child();
        new (this) Child(std::move(o));
    }
    return *this;
}

Result<Child> Child::spawn(const SpawnRequest& req)
{
    int pipeFds[2] = {-1, -1};
    int statusFds[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {pipeFds[0], pipeFds[1], statusFds[0], statusFds[1]})
            if (fd >= 0)
                ::close(fd);
    };
    // A held or idle supervisor reads its go from the status descriptor, so that one is a socket both ways.
    auto statusChannel = [&] {
        return req.hold || req.idle ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, statusFds)
                                    : ::pipe2(statusFds, O_CLOEXEC);
    };
    // An idle supervisor gets the pipe for its output with each order.
    const bool capture = req.captureOutput && !req.idle;
    if ((capture && ::pipe2(pipeFds, O_CLOEXEC) != 0) || statusChannel() != 0) {
        const int e = errno;
        closeAll();
        return fail(protocol::kCommandFailed, std::string("cannot create a pipe: ") + std::strerror(e));
    }
    // The status pipe becomes the supervisor's descriptor 3; above it, the dup2 always really copies.
    if (statusFds[1] <= 3) {
        int moved = ::fcntl(statusFds[1], F_DUPFD_CLOEXEC, 4);
        ::close(statusFds[1]);
        statusFds[1] = moved;
    }
    SpawnAttrs s;
    s.setUp(capture ? pipeFds[1] : -1, statusFds[1]);
    // An idle supervisor is no run's yet: it carries no run's tag, and its shell gets the environment of its
    // order.
    std::vector<std::string> env = taggedEnvironment(req);
    if (req.idle)
        env.pop_back();
    std::vector<char*> envp = pointers(env);
    const std::string program = req.supervisor.empty() ? supervisorPath() : req.supervisor;
    std::vector<std::string> args{program};
    if (req.idle) {
        args.push_back("--order");
    } else {
        std::vector<std::string> options = supervisorOptions(req);
        args.insert(args.end(), options.begin(), options.end());
    }
    std::vector<char*> argv = pointers(args);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &s.fa, &s.attr, argv.data(), envp.data());
    ::close(statusFds[1]);
    statusFds[1] = -1;
    if (capture) {
        ::close(pipeFds[1]);
        pipeFds[1] = -1;
    }
    if (rc != 0) {
        closeAll();
        return fail(protocol::kCommandFailed, "cannot start the command: the run supervisor \"" + program +
                                                  "\" cannot be started: " + std::strerror(rc));
    }
    Child c;
    c.pid_ = pid;
    c.pidfd_ = pidfdOpen(pid);
    c.outFd_ = capture ? pipeFds[0] : -1;
    c.statusFd_ = statusFds[0];
    c.detached_ = req.detached;
    c.held_ = req.hold || req.idle;
    c.idle_ = req.idle;
    c.reusable_ = req.idle;
    if (c.held_)
        c.supervisor_ = program;
    pipeFds[0] = statusFds[0] = -1;
    ::fcntl(c.statusFd_, F_SETFL, ::fcntl(c.statusFd_, F_GETFL) | O_NONBLOCK);
    if (c.held_)
        return c;
    if (Status started = c.awaitStart(program); !started)
        return started.error();
    return c;
}

void Child::order(const SpawnRequest& req)
{
    if (!idle_)
        return;
    idle_ = false;
    detached_ = req.detached;
    orderPipe_ = req.captureOutput;
    std::vector<std::string> args = supervisorOptions(req);
    std::vector<std::string> env = taggedEnvironment(req);
    auto put = [this](std::uint32_t v) { order_.append(reinterpret_cast<const char*>(&v), sizeof v); };
    order_.assign(sizeof(std::uint32_t), '\0');
    put(static_cast<std::uint32_t>(args.size()));
    for (const auto* list : {&args, &env})
        for (const auto& a : *list) {
            put(static_cast<std::uint32_t>(a.size()));
            order_ += a;
        }
    const auto length = static_cast<std::uint32_t>(order_.size() - sizeof(std::uint32_t));
    std::memcpy(order_.data(), &length, sizeof length);
}

Status Child::go()
{
    if (!held_)
        return valid() ? Status() : fail(protocol::kCommandFailed, "cannot start the command: it has no supervisor");
    held_ = false;
    if (idle_) {
        endNow();
        return fail(protocol::kCommandFailed, "cannot start the command: the run supervisor was given no order");
    }
    std::string message = order_.empty() ? std::string(1, 'g') : std::move(order_);
    order_.clear();
    // An order's run writes to a pipe of its own, passed with the order's first bytes.
    int runOut = -1;
    if (orderPipe_) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            const int e = errno;
            endNow();
            return fail(protocol::kCommandFailed, std::string("cannot create a pipe: ") + std::strerror(e));
        }
        if (outFd_ >= 0)
            ::close(outFd_);
        outFd_ = fds[0];
        runOut = fds[1];
        orderPipe_ = false;
    }
    // The status socket is non-blocking; an order longer than its buffer goes in pieces.
    std::size_t sent = 0;
    auto until = SteadyClock::now() + std::chrono::seconds(30);
    while (sent < message.size()) {
        iovec iov{message.data() + sent, message.size() - sent};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        if (runOut >= 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &runOut, sizeof runOut);
        }
        ssize_t n = ::sendmsg(statusFd_, &msg, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            if (runOut >= 0) {
                ::close(runOut); // the supervisor has its own copy now
                runOut = -1;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && SteadyClock::now() < until) {
            pollfd p{statusFd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        break;
    }
    const int sendError = errno;
    if (runOut >= 0)
        ::close(runOut);
    if (sent == message.size())
        return awaitStart(supervisor_);
    endNow();
    return fail(protocol::kCommandFailed, "cannot start the command: the run supervisor \"" + supervisor_ +
                                              "\" cannot be told to start it: " + std::strerror(sendError));
}

bool Child::ended() const
{
    pollfd p{pidfd_, POLLIN, 0};
    return pidfd_ < 0 || ::poll(&p, 1, 0) != 0;
}

void Child::endNow()
{
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    release();
}

Status Child::awaitStart(const std::string& program)
{
    Child& c = *this;
    // The supervisor's first line says whether the shell runs. It comes at once; the bound only guards
    // against a supervisor that hangs. A short run's end may come in the same read: wait() takes it from
    // what is kept.
    std::string line;
    auto until = SteadyClock::now() + std::chrono::seconds(30);
    std::size_t nl = std::string::npos;
    while (nl == std::string::npos && SteadyClock::now() < until) {
        char buf[512];
        ssize_t n = ::read(c.statusFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{c.statusFd_, POLLIN, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (n <= 0)
            break;
        line.append(buf, static_cast<std::size_t>(n));
        nl = line.find('\n');
    }
    if (nl != std::string::npos) {
        c.statusKept_ = line.substr(nl + 1);
        line.resize(nl + 1);
    }
    if (line.rfind("started ", 0) == 0) {
        c.shellPid_ = static_cast<pid_t>(std::atoi(line.c_str() + 8));
        if (c.outFd_ >= 0)
            ::fcntl(c.outFd_, F_SETFL, ::fcntl(c.outFd_, F_GETFL) | O_NONBLOCK);
        return {};
    }
    std::string error;
    if (line.rfind("error ", 0) == 0) {
        line.erase(0, 6);
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        error = "cannot start the command: " + line;
    } else {
        error = "cannot start the command: the run supervisor \"" + program + "\" ended before the command started";
    }
    endNow();
    return fail(protocol::kCommandFailed, error);
}

void Child::stop()
{
    // Until it is reaped the supervisor's pid cannot name another process.
    if (pid_ > 0)
        ::kill(pid_, SIGTERM);
}

namespace {
// The descriptors one round of Child::wait polls; an index of -1 is one it does not.
struct PollSet {
    pollfd fds[5];
    nfds_t n = 0;
    int add(int fd, bool when = true)
    {
        if (fd < 0 || !when)
            return -1;
        fds[n] = {fd, POLLIN, 0};
        return static_cast<int>(n++);
    }
    bool ready(int i, short events = POLLIN) const { return i >= 0 && (fds[i].revents & events); }
};

// The supervisor's report of the run's end: "exit N" or "signal N" lines.
void readReport(const std::string& report, std::optional<int>& code, int& signal)
{
    for (std::size_t at = 0; at < report.size();) {
        std::size_t nl = report.find('\n', at);
        std::string l = report.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (l.rfind("exit ", 0) == 0)
            code = std::atoi(l.c_str() + 5);
        else if (l.rfind("signal ", 0) == 0)
            signal = std::atoi(l.c_str() + 7);
        at = nl == std::string::npos ? report.size() : nl + 1;
    }
}
} // namespace

ChildOutcome Child::wait(std::optional<std::chrono::milliseconds> timeout, int cancelFd, std::size_t maxOutput,
                         const WaitHooks& hooks)
{
    ChildOutcome out;
    if (!valid())
        return out;
    auto deadline = timeout ? std::optional(SteadyClock::now() + *timeout) : std::nullopt;
    // Once stopped, the supervisor has its grace and some time for its rounds; after that it is killed.
    std::optional<SteadyClock::time_point> killAt;
    auto stopNow = [&] {
        stop();
        killAt = SteadyClock::now() + kGrace + std::chrono::seconds(10);
    };
    // A supervisor that may take another order says so after the run's end ("ready") and stays; the run is
    // over then. Any other one is over once it has ended.
    bool watchStatus = reusable_;
    bool reused = reusable_ && endsReady(statusKept_);
    bool exited = reused;
    while (!exited) {
        PollSet p;
        const int cancelIdx = p.add(cancelFd, !killAt);
        const int stopIdx = p.add(hooks.stopFd, !killAt);
        const int pidIdx = p.add(pidfd_);
        const int outIdx = p.add(outFd_);
        const int statusIdx = p.add(statusFd_, watchStatus);
        int wait = 200; // without a pidfd the supervisor is polled with waitid
        if (pidfd_ >= 0)
            wait = hooks.output ? static_cast<int>(WaitHooks::kTick.count()) : -1;
        if (auto due = killAt ? killAt : deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - SteadyClock::now()).count();
            if (left <= 0) {
                if (killAt) {
                    ::kill(pid_, SIGKILL);
                    break;
                }
                out.timedOut = true;
                stopNow();
                continue;
            }
            wait = wait < 0 ? static_cast<int>(std::min<long long>(left, 1 << 30))
                            : static_cast<int>(std::min<long long>(left, wait));
        }
        int r = p.n ? ::poll(p.fds, p.n, wait) : ::poll(nullptr, 0, wait);
        if (r < 0 && errno != EINTR) {
            ::kill(pid_, SIGKILL);
            break;
        }
        if (r < 0)
            continue;
        if (p.ready(outIdx, POLLIN | POLLHUP | POLLERR) &&
            !drain(outFd_, out.output, maxOutput, out.droppedBytes, hooks.output)) {
            ::close(outFd_);
            outFd_ = -1;
        }
        if (hooks.output)
            hooks.output({});
        if (p.ready(statusIdx, POLLIN | POLLHUP | POLLERR)) {
            std::size_t ignored = 0;
            watchStatus = drain(statusFd_, statusKept_, 4096, ignored);
            if (!killAt && endsReady(statusKept_))
                exited = reused = true;
        }
        exited = exited || p.ready(pidIdx);
        if (!exited && p.ready(cancelIdx)) {
            out.interrupted = true;
            stopNow();
        }
        if (!exited && !killAt && p.ready(stopIdx)) {
            out.cancelled = true;
            stopNow();
        }
        if (pidfd_ < 0) {
            siginfo_t si{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_)
                exited = true;
        }
    }
    finishWait(out, reused, maxOutput, hooks);
    return out;
}

void Child::finishWait(ChildOutcome& out, bool reused, std::size_t maxOutput, const WaitHooks& hooks)
{
    if (outFd_ >= 0) {
        // Every writer has normally ended with the run. A detached run's processes may keep the pipe open,
        // so what is still in flight gets a moment and no more.
        auto until = SteadyClock::now() + std::chrono::milliseconds(detached_ ? 100 : 500);
        while (outFd_ >= 0 && SteadyClock::now() < until) {
            pollfd p{outFd_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && !drain(outFd_, out.output, maxOutput, out.droppedBytes, hooks.output)) {
                ::close(outFd_);
                outFd_ = -1;
            }
        }
    }
    int status = 0;
    std::string report = std::move(statusKept_);
    statusKept_.clear();
    if (!reused) {
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        std::size_t ignored = 0;
        drain(statusFd_, report, 4096, ignored);
    }
    std::optional<int> code;
    int signal = 0;
    readReport(report, code, signal);
    if (!code && !signal) {
        // No word from the supervisor (it was killed): its own end is all there is to tell.
        if (WIFEXITED(status))
            code = WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            signal = WTERMSIG(status);
    }
    if (!out.timedOut && !out.interrupted && !out.cancelled) {
        out.exitCode = code;
        out.signal = signal;
    }
    if (out.output.size() > maxOutput) {
        out.droppedBytes += out.output.size() - maxOutput;
        out.output.erase(0, out.output.size() - maxOutput);
    }
    if (reused) {
        // Idle again: it waits for its next order, which brings the next run's pipe.
        if (outFd_ >= 0)
            ::close(outFd_);
        outFd_ = -1;
        shellPid_ = -1;
        detached_ = false;
        held_ = idle_ = true;
        return;
    }
    release();
}

namespace {
// Waits on `cv` until it is notified or `until` passes (nullopt: only notified), `m` held before and after.
void waitUntil(std::condition_variable& cv, Mutex& m, std::optional<std::chrono::steady_clock::time_point> until)
    REQUIRES(m) NO_THREAD_SAFETY_ANALYSIS
{
    std::unique_lock<std::mutex> l(m.native(), std::adopt_lock);
    if (until)
        cv.wait_until(l, *until);
    else
        cv.wait(l);
    l.release();
}
} // namespace

SupervisorPool::SupervisorPool(Settings settings) : settings_(std::move(settings)) {}

SupervisorPool::~SupervisorPool()
{
    close();
}

void SupervisorPool::roll(Clock::time_point now)
{
    const std::int64_t tenth =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() / 100;
    for (std::int64_t t = std::max(lastTenth_ + 1, tenth - kBuckets + 1); t <= tenth; ++t)
        taken_[static_cast<std::size_t>(t % kBuckets)] = 0;
    lastTenth_ = std::max(lastTenth_, tenth);
}

int SupervisorPool::wanted(Clock::time_point now)
{
    roll(now);
    if (closed_ || now - lastTake_ >= settings_.linger)
        return 0;
    int sum = 0;
    for (int n : taken_)
        sum += n;
    return std::min(sum, settings_.cap);
}

Child SupervisorPool::take(bool demand)
{
    if (settings_.cap <= 0)
        return {};
    std::vector<Child> dead;
    Child c;
    {
        MutexLock g(shared_->mutex);
        if (closed_)
            return {};
        const auto now = Clock::now();
        if (demand) {
            roll(now);
            ++taken_[static_cast<std::size_t>(lastTenth_ % kBuckets)];
        }
        lastTake_ = now;
        while (!idle_.empty() && !c.valid()) {
            c = std::move(idle_.front());
            idle_.pop_front();
            if (c.ended())
                dead.push_back(std::move(c)); // ended by someone else meanwhile
        }
        if (c.valid()) {
            ++shared_->lent;
            c.lease_ = std::make_shared<Lease>(shared_);
        }
        if (!spawners_) {
            // Each of the queue's threads runs one loop, until the pool closes.
            const int n = std::max(1, settings_.spawners);
            spawners_ = std::make_unique<WorkQueue>("supervisor spawners", n, static_cast<std::size_t>(n));
            spawners_->start();
            for (int i = 0; i < n; ++i)
                spawners_->submit([this] { spawnLoop(); });
        }
        // A spawner need not wake when the ones out on runs and those idle meet the demand.
        if (static_cast<int>(idle_.size()) + starting_ + shared_->lent >= wanted(now))
            return c;
    }
    shared_->changed.notify_one();
    return c;
}

SupervisorPool::Lease::~Lease()
{
    if (back)
        return;
    // A supervisor that ended out on its run may leave the pool short: a spawner looks again.
    {
        MutexLock g(shared->mutex);
        --shared->lent;
    }
    shared->changed.notify_one();
}

void SupervisorPool::giveBack(Child c)
{
    auto lease = std::static_pointer_cast<Lease>(std::move(c.lease_));
    if (!c.valid() || !c.idle())
        return; // the lease ends here, counting it gone
    {
        MutexLock g(shared_->mutex);
        if (lease && lease->shared == shared_) {
            --shared_->lent; // back: idle again, and no spawner need look
            lease->back = true;
        }
        if (!closed_ && settings_.cap > 0 && static_cast<int>(idle_.size()) < settings_.cap) {
            idle_.push_front(std::move(c));
            return;
        }
    }
    // `c` ends here, outside the lock.
}

int SupervisorPool::idleCount()
{
    MutexLock g(shared_->mutex);
    return static_cast<int>(idle_.size());
}

int SupervisorPool::startingCount()
{
    MutexLock g(shared_->mutex);
    return starting_;
}

void SupervisorPool::close()
{
    std::unique_ptr<WorkQueue> spawners;
    std::deque<Child> idle;
    {
        MutexLock g(shared_->mutex);
        closed_ = true;
        spawners.swap(spawners_);
    }
    shared_->changed.notify_all();
    if (spawners)
        spawners->stop();
    MutexLock g(shared_->mutex);
    idle.swap(idle_); // ended here, by their destructors
}

void SupervisorPool::spawnLoop()
{
    SpawnRequest req;
    req.idle = true;
    req.supervisor = settings_.supervisor;
    MutexLock lock(shared_->mutex);
    while (!closed_) {
        const auto now = Clock::now();
        const int want = wanted(now);
        if (want == 0 && !idle_.empty()) {
            std::deque<Child> gone;
            gone.swap(idle_);
            lock.unlock();
            gone.clear();
            lock.lock();
            continue;
        }
        if (static_cast<int>(idle_.size()) + starting_ + shared_->lent < want && now >= retryAt_) {
            ++starting_;
            lock.unlock();
            auto spawned = Child::spawn(req);
            Child c = spawned ? std::move(*spawned) : Child();
            lock.lock();
            --starting_;
            if (!c.valid())
                retryAt_ = Clock::now() + std::chrono::seconds(1); // the runs start their own meanwhile
            else if (!closed_)
                idle_.push_back(std::move(c));
            if (closed_ && c.valid()) {
                lock.unlock();
                c = Child();
                lock.lock();
            }
            continue;
        }
        // Woken by a take; else when the idle ones are due to go, or a failed start may be tried again.
        if (!idle_.empty())
            waitUntil(shared_->changed, shared_->mutex, lastTake_ + settings_.linger);
        else if (now < retryAt_)
            waitUntil(shared_->changed, shared_->mutex, retryAt_);
        else
            waitUntil(shared_->changed, shared_->mutex, std::nullopt);
    }
}

std::string readProcFile(const std::string& path)
{
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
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
            std::string data = readProcFile("/proc/" + std::string(e->d_name) + "/environ");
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
