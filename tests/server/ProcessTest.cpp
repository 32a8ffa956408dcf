#include "server/Process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "TestSupport.h"

using namespace zarnexd;
using namespace std::chrono_literals;

namespace {
// The test program does not sit beside the supervisor; running it outside ctest still finds it.
const bool supervisorKnown = (setSupervisorPath(ZARNEXD_SUPERVISE), true);

ChildOutcome run(const std::string& cmd, std::optional<std::chrono::milliseconds> timeout = 10s,
                 const std::string& dir = {}, std::size_t max = Child::kMaxOutput, const std::string& tag = "t")
{
    std::string error;
    Child c = Child::spawn({cmd, dir, tag, true}, error);
    EXPECT_TRUE(c.valid()) << error;
    return c.wait(timeout, -1, max);
}
} // namespace

TEST(Process, CapturesOutputAndExitCode)
{
    struct Case {
        const char* cmd;
        int exit;
        const char* output;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", 3, "out\nerr\n"},
        {"printf '%s|' 'a;b' '$(id)' \"q'uote\"", 0, "a;b|$(id)|q'uote|"},
        {"printf 'line1\\nline2'", 0, "line1\nline2"},
        {"cat", 0, ""}, // standard input is empty, not the server's
    };
    for (const auto& c : cases) {
        auto o = run(c.cmd);
        EXPECT_EQ(o.exitCode, c.exit) << c.cmd;
        EXPECT_EQ(o.output, c.output) << c.cmd;
        EXPECT_FALSE(o.timedOut);
    }
    auto sig = run("kill -TERM $$");
    EXPECT_FALSE(sig.exitCode);
    EXPECT_EQ(sig.signal, 15);
}

TEST(Process, RunsInTheStartFolderOrRefusesAMissingOne)
{
    test::TempDir dir;
    EXPECT_EQ(run("pwd", 10s, dir.path()).output, dir.path() + "\n");
    std::string error;
    Child c = Child::spawn({"true", dir.file("missing"), "t", true}, error);
    EXPECT_FALSE(c.valid());
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
}

TEST(Process, TimeOutEndsTheWholeGroup)
{
    std::string tag = test::randomTag();
    auto start = std::chrono::steady_clock::now();
    auto o = run("sleep 999 & sleep 999", 1s, {}, Child::kMaxOutput, tag);
    EXPECT_TRUE(o.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(test::countTagged(tag), 0);
}

TEST(Process, WhatTheShellLeavesBehindIsEnded)
{
    std::string tag = test::randomTag();
    auto start = std::chrono::steady_clock::now();
    auto o = run("sleep 999 & echo started", 10s, {}, Child::kMaxOutput, tag);
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(o.output, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test::countTagged(tag), 0);
}

TEST(Process, OutputKeepsItsTail)
{
    auto o = run("i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done", 20s, {}, 100);
    EXPECT_EQ(o.output.size(), 100u);
    EXPECT_EQ(o.output.substr(o.output.size() - 9), "line1999\n");
    EXPECT_GT(o.droppedBytes, 0u);
}

TEST(Process, CancelDescriptorInterrupts)
{
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::string error;
    Child c = Child::spawn({"sleep 999", {}, "t", true}, error);
    std::thread t([&] {
        std::this_thread::sleep_for(200ms);
        [[maybe_unused]] auto n = ::write(p[1], "x", 1);
    });
    auto o = c.wait(std::nullopt, p[0]);
    t.join();
    EXPECT_TRUE(o.interrupted);
    ::close(p[0]);
    ::close(p[1]);
}

TEST(Process, KillTaggedFindsLeftovers)
{
    std::string tag = test::randomTag();
    std::string error;
    // Spawned and then forgotten, as by a server that was killed.
    {
        Child c = Child::spawn({"sleep 999 & sleep 999", {}, tag, false}, error);
        ASSERT_TRUE(c.valid());
        // Both sleeps are started, however busy the machine is.
        for (int i = 0; i < 100 && test::countTagged(tag) < 3; ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_GE(killTagged(tag), 2);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test::countTagged(tag), 0);
}

namespace {
// Commands that start processes meant to outlive their shell. Each writes the pids of what it started to
// files p1, p2, ... in a folder ("@" in a command stands for it) and only goes on once they are written.
struct Leftovers {
    test::TempDir dir;

    std::string command(std::string text) const
    {
        for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1))
            text.replace(at, 1, dir.path());
        return text;
    }

    std::vector<pid_t> pids() const
    {
        std::vector<pid_t> out;
        for (int i = 1;; ++i) {
            std::ifstream f(dir.file("p" + std::to_string(i)));
            pid_t pid = 0;
            if (!(f >> pid))
                return out;
            out.push_back(pid);
        }
    }

    // Running, not a zombie (a pid is not reused within a test's few seconds).
    static bool alive(pid_t pid)
    {
        std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
        auto rp = stat.rfind(')');
        return rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] != 'Z';
    }

    int countAlive() const
    {
        int n = 0;
        for (pid_t p : pids())
            n += alive(p);
        return n;
    }

    ~Leftovers()
    {
        for (pid_t p : pids())
            if (alive(p))
                ::kill(p, SIGKILL);
    }
};

// Shell text that waits (at most 10 s) until the files p1 ... pN hold their pids.
std::string waitForPids(int n)
{
    std::string text;
    for (int i = 1; i <= n; ++i)
        text +=
            "; i=0; while [ ! -s @/p" + std::to_string(i) + " ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done";
    return text;
}

// Ways a process leaves the shell's process group or its environment.
const char* const kEscapes[] = {
    "setsid sleep 300 & echo $! > @/p1",
    "setsid env -u ZARNEXD_RUN sleep 300 & echo $! > @/p1",
    "( setsid sh -c 'sleep 300 & echo $! > @/p1' & )",                   // a double-forked daemon
    "( trap '' TERM; exec setsid sleep 300 ) & echo $! > @/p1",          // deaf to SIGTERM
    "sleep 300 & echo $! > @/p1; ( setsid sleep 300 & echo $! > @/p2 )", // several
};
} // namespace

namespace {
enum class End { ShellExits, TimeOut, Cancel };

// Every way of escaping, with the run ending as `end` says: nothing it started may be left.
void expectNothingLeft(End end)
{
    for (const char* escape : kEscapes) {
        SCOPED_TRACE(escape);
        Leftovers l;
        std::string tail = end == End::ShellExits ? "; echo started; exit 3" : "; echo started; sleep 300";
        std::string error;
        Child c = Child::spawn({l.command(escape + waitForPids(1) + tail), {}, "t", true}, error);
        ASSERT_TRUE(c.valid()) << error;
        int cancel[2];
        ASSERT_EQ(::pipe(cancel), 0);
        std::thread canceller;
        if (end == End::Cancel)
            canceller = std::thread([&] {
                std::this_thread::sleep_for(500ms);
                [[maybe_unused]] auto n = ::write(cancel[1], "x", 1);
            });
        auto o = c.wait(end == End::TimeOut ? 1s : 20s, cancel[0]);
        if (canceller.joinable())
            canceller.join();
        ::close(cancel[0]);
        ::close(cancel[1]);
        EXPECT_EQ(o.output, "started\n");
        EXPECT_EQ(o.timedOut, end == End::TimeOut);
        EXPECT_EQ(o.interrupted, end == End::Cancel);
        EXPECT_EQ(o.exitCode, end == End::ShellExits ? std::optional(3) : std::nullopt);
        EXPECT_FALSE(l.pids().empty());
        EXPECT_EQ(l.countAlive(), 0); // wait() returns once they are gone
    }
}
} // namespace

TEST(Process, NothingOutlivesARunWhoseShellEnds)
{
    expectNothingLeft(End::ShellExits);
}

TEST(Process, NothingOutlivesARunThatTimesOut)
{
    expectNothingLeft(End::TimeOut);
}

TEST(Process, NothingOutlivesARunThatIsCancelled)
{
    expectNothingLeft(End::Cancel);
}

TEST(Process, ARunEndsWhenTheServerDies)
{
    // A forked test process stands for the server: it starts the run, then exits or is killed.
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "server killed" : "server exited");
        Leftovers l;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t server = ::fork();
        ASSERT_GE(server, 0);
        if (server == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive the test
            std::string error;
            std::string deaf = "; ( trap '' TERM; exec setsid sleep 300 ) & echo $! > @/p3";
            Child c = Child::spawn(
                {l.command(std::string(kEscapes[4]) + deaf + waitForPids(3) + "; sleep 300"), {}, "t", true}, error);
            for (int i = 0; c.valid() && l.countAlive() < 3 && i < 1000; ++i)
                std::this_thread::sleep_for(10ms);
            [[maybe_unused]] auto n = ::write(ready[1], "x", 1);
            if (killed)
                std::this_thread::sleep_for(30s); // until the test kills it
            ::_exit(c.valid() ? 0 : 1);           // neither waits for the run nor ends it
        }
        ::close(ready[1]);
        char x;
        pollfd p{ready[0], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        ASSERT_EQ(::read(ready[0], &x, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(l.countAlive(), 3);
        if (killed)
            ::kill(server, SIGKILL);
        int st = 0;
        ASSERT_EQ(::waitpid(server, &st, 0), server);
        auto died = std::chrono::steady_clock::now();
        while (l.countAlive() > 0 && std::chrono::steady_clock::now() - died < 5s)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(l.countAlive(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - died, Child::kGrace + 1s);
    }
}

TEST(Process, ADetachedRunLeavesWhatItStarted)
{
    struct Case {
        const char* command;
        std::optional<std::chrono::milliseconds> timeout;
        int aliveAfter; // of p1 (in the shell's group) and p2 (out of it)
    } cases[] = {
        {"sleep 300 & echo $! > @/p1; setsid sleep 300 & echo $! > @/p2; exit 4", 20s, 2},
        // A time-out still ends the run itself: the shell's group.
        {"sleep 300 & echo $! > @/p1; setsid sleep 300 & echo $! > @/p2; sleep 300", 1s, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Leftovers l;
        std::string error;
        SpawnRequest req{l.command(c.command), {}, "t", false};
        req.detached = true;
        Child child = Child::spawn(req, error);
        ASSERT_TRUE(child.valid()) << error;
        auto start = std::chrono::steady_clock::now();
        auto o = child.wait(c.timeout);
        EXPECT_LT(std::chrono::steady_clock::now() - start, *c.timeout + Child::kGrace + 1s);
        ASSERT_EQ(l.pids().size(), 2u);
        EXPECT_EQ(l.countAlive(), c.aliveAfter);
        EXPECT_TRUE(Leftovers::alive(l.pids()[1]));
        if (!o.timedOut) {
            EXPECT_EQ(o.exitCode, 4);
        }
    }
}

TEST(Process, RunsAsTheUserItIsGiven)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "taking on another user needs root";
    std::string error;
    auto nobody = resolveRunAs("nobody", "", false);
    ASSERT_TRUE(nobody) << nobody.error().message;
    SpawnRequest req{"id -u; id -g; id -G; echo $HOME $USER", {}, "t", true};
    req.runAs = *nobody;
    Child c = Child::spawn(req, error);
    ASSERT_TRUE(c.valid()) << error;
    auto o = c.wait(10s);
    EXPECT_EQ(o.output, "65534\n65534\n65534\n/nonexistent nobody\n");

    // The start folder is entered as that user, so a folder closed to it is refused.
    test::TempDir closed; // mode 0700, root's
    req.workDir = closed.path();
    Child refused = Child::spawn(req, error);
    EXPECT_FALSE(refused.valid());
    EXPECT_EQ(error,
              "cannot start the command: cannot enter the start folder \"" + closed.path() + "\": Permission denied");
}

TEST(Process, ResolvesTheUserToRunAs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the choice of user is made by a server running as root";
    struct Case {
        const char* account;
        const char* defaultUser;
        bool allowRoot;
        int uid; // -1: refused with `error`
        const char* error;
    } cases[] = {
        {"nobody", "", false, 65534, ""},
        {"nobody", "root", false, 65534, ""}, // ACCOUNT comes first
        {"", "nobody", false, 65534, ""},
        {"root", "", true, 0, ""},
        {"", "", true, 0, ""},
        {"no-such-user-zx", "nobody", false, -1, "ACCOUNT \"no-such-user-zx\" is not a user of this machine"},
        {"", "no-such-user-zx", false, -1, "the --run-as user \"no-such-user-zx\" is not a user of this machine"},
        {"root", "", false, -1, "ACCOUNT \"root\" is root, and this server does not run jobs as root"},
        {"", "root", false, -1, "the --run-as user \"root\" is root, and this server does not run jobs as root"},
        {"", "", false, -1,
         "no user to run as: the server runs as root, and there is neither an ACCOUNT nor a --run-as user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.account) + " / " + c.defaultUser);
        auto r = resolveRunAs(c.account, c.defaultUser, c.allowRoot);
        EXPECT_EQ(r ? static_cast<int>(r->uid) : -1, c.uid);
        EXPECT_EQ(r ? std::string() : r.error().message, c.error);
    }

    // A server that is not root runs everything as itself, whatever the ACCOUNT says.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        auto r = resolveRunAs("root", "", false);
        ::_exit(r && r->uid == 65534 && r->gid == 65534 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST(Process, AHeldRunStartsOnlyOnItsGo)
{
    test::TempDir dir;
    const std::string ran = dir.file("ran");
    SpawnRequest req{"touch " + ran + "; echo started", {}, "t", true};
    req.hold = true;
    std::string error;
    {
        Child c = Child::spawn(req, error);
        ASSERT_TRUE(c.valid()) << error;
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(std::filesystem::exists(ran)) << "the shell started before its go";
        ASSERT_TRUE(c.go(error)) << error;
        auto o = c.wait(10s);
        EXPECT_EQ(o.exitCode, 0);
        EXPECT_EQ(o.output, "started\n");
        EXPECT_TRUE(std::filesystem::exists(ran));
    }
    std::filesystem::remove(ran);

    // A held run that is let go of, or whose server dies, runs nothing and leaves no supervisor behind.
    for (bool serverDies : {false, true}) {
        SCOPED_TRACE(serverDies ? "server died" : "let go of");
        pid_t supervisor = -1;
        if (!serverDies) {
            Child c = Child::spawn(req, error);
            ASSERT_TRUE(c.valid()) << error;
            supervisor = c.pid();
        } else {
            int pid[2];
            ASSERT_EQ(::pipe(pid), 0);
            pid_t server = ::fork();
            ASSERT_GE(server, 0);
            if (server == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                Child c = Child::spawn(req, error);
                pid_t p = c.pid();
                [[maybe_unused]] auto n = ::write(pid[1], &p, sizeof p);
                ::_exit(0); // neither lets it go nor says go
            }
            ::close(pid[1]);
            ASSERT_EQ(::read(pid[0], &supervisor, sizeof supervisor), static_cast<ssize_t>(sizeof supervisor));
            ::close(pid[0]);
            int st = 0;
            ASSERT_EQ(::waitpid(server, &st, 0), server);
        }
        ASSERT_GT(supervisor, 0);
        for (int i = 0; i < 250 && ::kill(supervisor, 0) == 0; ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_NE(::kill(supervisor, 0), 0) << "the held supervisor is still there";
        EXPECT_FALSE(std::filesystem::exists(ran));
    }

    // What keeps the shell from starting is told at the go.
    SpawnRequest missing = req;
    missing.workDir = dir.file("missing");
    Child c = Child::spawn(missing, error);
    ASSERT_TRUE(c.valid()) << error;
    EXPECT_FALSE(c.go(error));
    EXPECT_FALSE(c.valid());
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
}

TEST(Process, AMissingSupervisorIsAClearError)
{
    std::string error;
    SpawnRequest req{"true", {}, "t", true};
    req.supervisor = "/nonexistent/zarnexd-supervise";
    Child c = Child::spawn(req, error);
    EXPECT_FALSE(c.valid());
    EXPECT_EQ(error, "cannot start the command: the run supervisor \"/nonexistent/zarnexd-supervise\" cannot be "
                     "started: No such file or directory");
}
