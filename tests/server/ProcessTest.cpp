#include "server/run/local/Process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "TestSupport.h"

using namespace zarnexd;
using namespace std::chrono_literals;

// POSIX has the program declare this variable itself; RawIdle hands it to posix_spawn so that the
// supervisor gets the test's environment.
extern char** environ;

namespace {
// The child Child::spawn made, or an invalid one with `error` set to why not.
Child childOf(Result<Child> r, std::string& error)
{
    if (!r) {
        error = r.error().message;
        return {};
    }
    return std::move(*r);
}

// Whether Child::go started the shell; `error` set to why not.
bool started(const Status& s, std::string& error)
{
    if (!s)
        error = s.error().message;
    return s.ok();
}

// The test program does not sit beside the supervisor; running it outside ctest still finds it.
const bool supervisorKnown = (setSupervisorPath(ZARNEXD_SUPERVISE), true);

ChildOutcome run(const std::string& cmd, std::optional<std::chrono::milliseconds> timeout = 10s,
                 const std::string& dir = {}, std::size_t max = Child::kMaxOutput, const std::string& tag = "t")
{
    std::string error;
    Child c = childOf(Child::spawn({cmd, dir, tag, true}), error);
    EXPECT_TRUE(c.valid()) << error;
    return c.wait(timeout, -1, max);
}
} // namespace

TEST(Process, CapturesOutputAndExitCode)
{
    // Both streams end up in one string in the order written, so "out" comes before "err". In the
    // printf case the shell's quotes keep `$(id)` as plain text, and printf repeats its format for
    // each argument, which gives three pieces each ending in "|".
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
    // `$$` is the shell's own pid, so the shell dies of the signal. The exit code then stays
    // empty, and the signal number is reported in its own field.
    auto sig = run("kill -TERM $$");
    EXPECT_FALSE(sig.exitCode);
    EXPECT_EQ(sig.signal, 15);
}

TEST(Process, RunsInTheStartFolderOrRefusesAMissingOne)
{
    test::TempDir dir;
    EXPECT_EQ(run("pwd", 10s, dir.path()).output, dir.path() + "\n");
    std::string error;
    Child c = childOf(Child::spawn({"true", dir.file("missing"), "t", true}), error);
    EXPECT_FALSE(c.valid());
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
}

TEST(Process, TimeOutEndsTheWholeGroup)
{
    std::string tag = test::randomTag();
    auto start = std::chrono::steady_clock::now();
    // One sleep runs in the background and one in the foreground, so ending just the shell would
    // leave processes with this tag. The 1 s limit against the 5 s bound below leaves room for the
    // ending itself.
    auto o = run("sleep 999 & sleep 999", 1s, {}, Child::kMaxOutput, tag);
    EXPECT_TRUE(o.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(test::countTagged(tag), 0);
}

TEST(Process, WhatTheShellLeavesBehindIsEnded)
{
    std::string tag = test::randomTag();
    auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the shell's output. A wait that went on until end of file
    // would run into the 10 s limit, so finishing within 5 s shows that the shell's exit is what
    // ends the run.
    auto o = run("sleep 999 & echo started", 10s, {}, Child::kMaxOutput, tag);
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(o.output, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Gives processes that have just been killed a moment to disappear before they are counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test::countTagged(tag), 0);
}

TEST(Process, OutputKeepsItsTail)
{
    // The loop writes 60 + 630 + 7200 + 9000 = 16890 bytes, for numbers of one to four digits.
    // With a limit of 100 bytes the last 100 stay and the rest is counted as dropped; the final
    // line with its newline is 9 bytes long.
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
    Child c = childOf(Child::spawn({"sleep 999", {}, "t", true}), error);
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
        Child c = childOf(Child::spawn({"sleep 999 & sleep 999", {}, tag, false}), error);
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
    // Members are destroyed after the destructor's body has run, so the pid files can still be
    // read there.
    test::TempDir dir;

    std::string command(std::string text) const
    {
        // With the folder /tmp/x, "echo $! > @/p1" becomes "echo $! > /tmp/x/p1". Text made by
        // waitForPids() also contains "@", so it has to be joined to the command before this call.
        for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1))
            text.replace(at, 1, dir.path());
        return text;
    }

    std::vector<pid_t> pids() const
    {
        std::vector<pid_t> out;
        // Stops at the first file that is missing, empty or does not hold a number. The files must
        // therefore be numbered from 1 without a gap: with p1 and p3 but no p2, just the pid in p1
        // is returned.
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
        // The text looks like "1234 (sleep) S 1 ...", where the state letter stands two characters
        // after the closing bracket. The last ")" is looked for because a program's name may
        // itself contain one. Text without a ")" counts as not alive. Unlike kill(pid, 0), this
        // tells a zombie from a running process.
        std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
        auto rp = stat.rfind(')');
        return rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] != 'Z';
    }

    // Reads the pid files again at each call, so it can be polled while the shell is still writing
    // them.
    int countAlive() const
    {
        int n = 0;
        for (pid_t p : pids())
            n += alive(p);
        return n;
    }

    // Ends the sleeps that a failed test, or a detached run, leaves behind; they would otherwise
    // go on for up to 300 s.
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
    // Each loop begins with ";" so that it can follow any command. It tests with -s, not -e,
    // because the shell creates the file for the redirection before echo has put the pid in it.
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
// How a run comes to its end. The choice sets the last part of the shell's command, the time
// limit, and whether a byte is written to the cancel pipe.
enum class End { ShellExits, TimeOut, Cancel };

// Every way of escaping, with the run ending as `end` says: nothing it started may be left.
void expectNothingLeft(End end)
{
    for (const char* escape : kEscapes) {
        SCOPED_TRACE(escape);
        Leftovers l;
        std::string tail = end == End::ShellExits ? "; echo started; exit 3" : "; echo started; sleep 300";
        std::string error;
        Child c = childOf(Child::spawn({l.command(escape + waitForPids(1) + tail), {}, "t", true}), error);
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
            Child c = childOf(
                Child::spawn(
                    {l.command(std::string(kEscapes[4]) + deaf + waitForPids(3) + "; sleep 300"), {}, "t", true}),
                error);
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
        Child child = childOf(Child::spawn(req), error);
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
    Child c = childOf(Child::spawn(req), error);
    ASSERT_TRUE(c.valid()) << error;
    auto o = c.wait(10s);
    EXPECT_EQ(o.output, "65534\n65534\n65534\n/nonexistent nobody\n");

    // The start folder is entered as that user, so a folder closed to it is refused.
    test::TempDir closed; // mode 0700, root's
    req.workDir = closed.path();
    Child refused = childOf(Child::spawn(req), error);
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
        // A refusal is turned into -1, so one comparison covers both the accepted and the refused
        // cases.
        EXPECT_EQ(r ? static_cast<int>(r->uid) : -1, c.uid);
        EXPECT_EQ(r ? std::string() : r.error().message, c.error);
    }

    // A server that is not root runs everything as itself, whatever the ACCOUNT says.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to be changed first, since a process that has given up root may no longer
        // choose its group. Exit code 2 means the change failed and 1 means a wrong answer; in the
        // raw status printed below they appear as 512 and 256.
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
        Child c = childOf(Child::spawn(req), error);
        ASSERT_TRUE(c.valid()) << error;
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(std::filesystem::exists(ran)) << "the shell started before its go";
        ASSERT_TRUE(started(c.go(), error)) << error;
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
            Child c = childOf(Child::spawn(req), error);
            ASSERT_TRUE(c.valid()) << error;
            supervisor = c.pid();
        } else {
            int pid[2];
            ASSERT_EQ(::pipe(pid), 0);
            pid_t server = ::fork();
            ASSERT_GE(server, 0);
            if (server == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                Child c = childOf(Child::spawn(req), error);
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
    Child c = childOf(Child::spawn(missing), error);
    ASSERT_TRUE(c.valid()) << error;
    EXPECT_FALSE(started(c.go(), error));
    EXPECT_FALSE(c.valid());
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
}

TEST(Process, AMissingSupervisorIsAClearError)
{
    std::string error;
    SpawnRequest req{"true", {}, "t", true};
    req.supervisor = "/nonexistent/zarnexd-supervise";
    Child c = childOf(Child::spawn(req), error);
    EXPECT_FALSE(c.valid());
    EXPECT_EQ(error, "cannot start the command: the run supervisor \"/nonexistent/zarnexd-supervise\" cannot be "
                     "started: No such file or directory");
}

namespace {
// A run of `req` through an idle supervisor: started ahead of it, then `between`, then its order and go.
ChildOutcome runOrdered(const SpawnRequest& req, std::string& error, const std::function<void()>& between = {})
{
    SpawnRequest idle;
    idle.idle = true;
    Child c = childOf(Child::spawn(idle), error);
    if (!c.valid())
        return {};
    if (between)
        between();
    c.order(req);
    if (!started(c.go(), error))
        return {};
    return c.wait(10s);
}
} // namespace

TEST(Process, AnIdleSupervisorRunsItsOrderAsASpawnedOneDoes)
{
    test::TempDir dir;
    ::unsetenv("ZARNEXD_POOL_TEST");
    struct Case {
        const char* what;
        SpawnRequest req;
        std::optional<std::string> output; // nullopt: checked against the spawned run's alone
    };
    std::vector<Case> cases = {
        {"exit code and both streams", {"echo out; echo err >&2; exit 3", {}, "t", true}, "out\nerr\n"},
        {"start folder", {"pwd", dir.path(), "t", true}, dir.path() + "\n"},
        {"missing start folder", {"true", dir.file("missing"), "t", true}, std::nullopt},
        // Set in the server after the idle one started: the shell gets the run's tag and environment at its
        // order, and none of the server's.
        {"tag and environment",
         {"echo $ZARNEXD_RUN ${ZARNEXD_POOL_TEST:-none} $PATH", {}, "the-tag", true},
         "the-tag none " + std::string(::geteuid() == 0 ? kRootRunPath : kRunPath) + "\n"},
        {"a long command", {"x=" + std::string(100000, 'x') + "; echo ${#x}", {}, "t", true}, "100000\n"},
        {"detached", {"sleep 30 </dev/null >/dev/null 2>&1 & echo $!", {}, "t", true}, std::nullopt},
    };
    cases.back().req.detached = true;
    if (::geteuid() == 0) {
        auto nobody = resolveRunAs("nobody", "", false);
        ASSERT_TRUE(nobody) << nobody.error().message;
        Case asNobody{
            "another user", {"id -u; id -G; echo $HOME $USER", {}, "t", true}, "65534\n65534\n/nonexistent nobody\n"};
        asNobody.req.runAs = *nobody;
        cases.push_back(asNobody);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unsetenv("ZARNEXD_POOL_TEST");
        std::string orderedError;
        ChildOutcome ordered = runOrdered(c.req, orderedError, [] { ::setenv("ZARNEXD_POOL_TEST", "late", 1); });
        std::string spawnedError;
        Child spawned = childOf(Child::spawn(c.req), spawnedError);
        ChildOutcome direct = spawned.valid() ? spawned.wait(10s) : ChildOutcome{};
        EXPECT_EQ(orderedError, spawnedError);
        EXPECT_EQ(ordered.exitCode, direct.exitCode);
        if (c.output) {
            EXPECT_EQ(ordered.output, *c.output);
        }
        if (c.req.detached) {
            // What the shell left is still there in both, and ended here.
            for (const auto* o : {&ordered, &direct}) {
                pid_t left = std::atoi(o->output.c_str());
                ASSERT_GT(left, 0) << o->output;
                EXPECT_EQ(::kill(left, 0), 0) << "a detached run's leftover was ended";
                ::kill(left, SIGKILL);
            }
        } else {
            EXPECT_EQ(ordered.output, direct.output);
        }
    }
    ::unsetenv("ZARNEXD_POOL_TEST");
    EXPECT_EQ(runOrdered({"pwd", dir.path(), "t", true}, *std::make_unique<std::string>()).output, dir.path() + "\n");
}

TEST(Process, ASupervisorTakesOrderAfterOrderAndNoRunLeavesAnythingToTheNext)
{
    test::TempDir dir;
    const std::string here = std::filesystem::current_path().string();
    std::string error;
    SpawnRequest idle;
    idle.idle = true;
    Child c = childOf(Child::spawn(idle), error);
    ASSERT_TRUE(c.valid()) << error;
    const pid_t supervisor = c.pid();
    struct Step {
        const char* what;
        SpawnRequest req;
        std::optional<int> exit;
        std::string output;
    } steps[] = {
        // Each run gets its own pipe, folder, tag and environment; what one run changes stays with it.
        {"a folder, a tag, a changed environment",
         {"echo $ZARNEXD_RUN; pwd; export X=1; cd /", dir.path(), "a", true},
         0,
         "a\n" + dir.path() + "\n"},
        {"the server's folder again", {"pwd; echo ${X:-unset} $ZARNEXD_RUN", {}, "b", true}, 0, here + "\nunset b\n"},
        {"an exit code and a large output",
         {"head -c 300000 /dev/zero | tr '\\0' x; exit 7", {}, "c", true},
         7,
         std::string(300000, 'x')},
        {"a signal", {"kill -TERM $$", {}, "d", true}, std::nullopt, ""},
        {"what it started in the background, ended with it",
         {"sleep 30 & echo started", {}, "e", true},
         0,
         "started\n"},
    };
    for (auto& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(c.idle());
        c.order(step.req);
        ASSERT_TRUE(started(c.go(), error)) << error;
        ChildOutcome o = c.wait(10s);
        EXPECT_EQ(o.exitCode, step.exit);
        EXPECT_EQ(o.output, step.output);
        EXPECT_TRUE(c.idle()) << "the supervisor did not take another order";
        EXPECT_EQ(c.pid(), supervisor);
        EXPECT_EQ(test::ownSupervisors(), 1);
    }

    // It ends, rather than stay for another order, after a run that left a process (a detached one's) or
    // that had to be stopped, and when its start failed.
    struct End {
        const char* what;
        SpawnRequest req;
        std::optional<std::chrono::milliseconds> timeout;
    } ends[] = {
        {"a detached run's leftover", {"sleep 30 </dev/null >/dev/null 2>&1 & echo $!", {}, "f", true}, 10s},
        {"a time-out", {"sleep 30", {}, "g", true}, 200ms},
        {"a missing start folder", {"true", dir.file("missing"), "h", true}, 10s},
    };
    ends[0].req.detached = true;
    for (auto& end : ends) {
        SCOPED_TRACE(end.what);
        Child one = childOf(Child::spawn(idle), error);
        ASSERT_TRUE(one.valid()) << error;
        one.order(end.req);
        if (started(one.go(), error)) {
            ChildOutcome o = one.wait(end.timeout);
            if (end.req.detached)
                ::kill(std::atoi(o.output.c_str()), SIGKILL);
        }
        EXPECT_FALSE(one.valid());
        EXPECT_FALSE(one.idle());
    }
    EXPECT_EQ(test::ownSupervisors(), 1);
    c = Child();
    EXPECT_EQ(test::ownSupervisors(), 0) << "an idle supervisor outlived its Child";
}

namespace {
// An idle supervisor started by hand, its descriptor 3 in the test's hands, so orders can be written bytewise.
struct RawIdle {
    pid_t pid = -1;
    int fd = -1;
    RawIdle()
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return;
        // A number of 10 or more is never 3 itself, where a dup2 onto the same number could leave
        // close-on-exec set. The copy made at 3 does not have that flag and so stays open in the
        // supervisor, while the other descriptors close.
        int theirs = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
        ::close(sv[1]);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, theirs, 3);
        std::string program = supervisorPath();
        char order[] = "--order";
        char* argv[] = {program.data(), order, nullptr};
        if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(theirs);
        fd = sv[0];
    }
    // `pid` is -1 if the start failed or end() has already reaped the process, so a number that
    // may belong to another process by then is not signalled.
    ~RawIdle()
    {
        if (fd >= 0)
            ::close(fd);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    void send(const std::string& bytes) const
    {
        // ASSERT returns from send() but not from its caller, so a test goes on after a short
        // write with the failure recorded.
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Closes the descriptor; the supervisor's exit status once it has ended (within 5 s), else -1.
    int end(std::string* said = nullptr)
    {
        std::string heard;
        char buf[512];
        ::shutdown(fd, SHUT_WR);
        // Only the sending side has been shut down: the supervisor sees the end of its input, and
        // what it still has to say can be read here.
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            heard.append(buf, static_cast<std::size_t>(n));
        }
        if (said)
            *said = heard;
        int st = 0;
        // WNOHANG gives 0 while the process is running. The pause is in the loop's step, so a
        // process that has already ended is reported without delay, and the total is 250 × 20 ms =
        // 5 s.
        for (int i = 0; i < 250; ++i, std::this_thread::sleep_for(20ms))
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                // A death by signal is reported the way shells do it: SIGKILL, which is 9, gives
                // 137.
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
        return -1;
    }
};

// The four bytes of the number in the machine's own order, which serves since both ends run on the
// same machine. On a little-endian one, 8 becomes 08 00 00 00.
std::string word(std::uint32_t v)
{
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// An order as the supervisor reads it: the length, the number of arguments, then every string with its length.
std::string orderOf(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    std::optional<std::uint32_t> argCount = std::nullopt)
{
    // There is no count for the environment: its strings are what follows the arguments up to the
    // end of the body. Arguments "--" and "ls" with "A=1" make a body of 4 + 6 + 6 + 7 = 23 bytes,
    // so 27 are sent with the leading length. `argCount` lets a case state a wrong number.
    std::string body = word(argCount.value_or(static_cast<std::uint32_t>(args.size())));
    for (const auto* list : {&args, &env})
        for (const auto& s : *list)
            body += word(static_cast<std::uint32_t>(s.size())) + s;
    return word(static_cast<std::uint32_t>(body.size())) + body;
}
} // namespace

TEST(Process, AnIdleSupervisorRunsNothingWithoutAWholeSoundOrder)
{
    test::TempDir dir;
    const std::string ran = dir.file("ran");
    const std::vector<std::string> touch = {"--", "touch " + ran};
    const std::string whole = orderOf(touch, {"PATH=/usr/bin:/bin"});
    struct Case {
        const char* what;
        std::string bytes;
        int exit;         // the supervisor's
        const char* said; // its start of what it said on descriptor 3
    } cases[] = {
        {"the whole order", whole, 0, "started "},
        {"nothing", "", 1, ""},
        {"half the length", whole.substr(0, 2), 1, ""},
        {"a cut order", whole.substr(0, whole.size() - 3), 1, ""},
        {"more arguments than strings", orderOf(touch, {}, 5), 2, "error zarnexd-supervise: bad order"},
        {"a string past the end", word(8) + word(1) + word(100) + "ab", 2, "error zarnexd-supervise: bad order"},
        {"an order to hold", orderOf({"--hold", "--", "touch " + ran}, {}), 2, "error zarnexd-supervise: bad order"},
        {"no command", orderOf({"--detached"}, {}), 2, "error zarnexd-supervise: bad order"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(ran);
        RawIdle idle;
        ASSERT_GT(idle.pid, 0);
        std::this_thread::sleep_for(50ms);
        idle.send(c.bytes);
        std::string said;
        EXPECT_EQ(idle.end(&said), c.exit) << said;
        EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
        EXPECT_EQ(std::filesystem::exists(ran), c.exit == 0);
    }

    // One whose server dies before its order ends with it.
    int pid[2];
    ASSERT_EQ(::pipe(pid), 0);
    pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        SpawnRequest req;
        req.idle = true;
        std::string error;
        Child c = childOf(Child::spawn(req), error);
        pid_t p = c.pid();
        [[maybe_unused]] auto n = ::write(pid[1], &p, sizeof p);
        ::_exit(0);
    }
    ::close(pid[1]);
    pid_t supervisor = -1;
    ASSERT_EQ(::read(pid[0], &supervisor, sizeof supervisor), static_cast<ssize_t>(sizeof supervisor));
    ::close(pid[0]);
    ASSERT_EQ(::waitpid(server, nullptr, 0), server);
    ASSERT_GT(supervisor, 0);
    for (int i = 0; i < 250 && ::kill(supervisor, 0) == 0; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(supervisor, 0), 0) << "the idle supervisor outlived its server";
}

namespace {
// Polls `f` every 10 ms until it holds or the time is up. The last call after the loop counts a
// condition that came true during the final pause.
template <class F> bool eventually(F f, std::chrono::milliseconds bound = 5s)
{
    for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms))
        if (f())
            return true;
    return f();
}
} // namespace

TEST(Process, APoolKeepsToRecentDemandAndLetsItsIdleOnesGo)
{
    SupervisorPool pool({3, 700ms, 2});
    EXPECT_FALSE(pool.take().valid()) << "a pool starts empty";
    ASSERT_TRUE(eventually([&] { return pool.idleCount() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pool.idleCount() + pool.startingCount(), 1) << "more than the last second's demand";

    // Idle ones carry no run's tag: they are nobody's run until their order gives them one.
    Child one = pool.take();
    ASSERT_TRUE(one.valid());
    EXPECT_EQ(readProcFile("/proc/" + std::to_string(one.pid()) + "/environ").find("ZARNEXD_RUN="), std::string::npos);
    one.order({"echo $ZARNEXD_RUN", {}, "pool-tag", true});
    std::string error;
    ASSERT_TRUE(started(one.go(), error)) << error;
    EXPECT_EQ(one.wait(10s).output, "pool-tag\n");
    // Given back once its run is over, it is the next one taken.
    const pid_t reused = one.pid();
    pool.giveBack(std::move(one));
    Child again = pool.take();
    ASSERT_TRUE(again.valid());
    EXPECT_EQ(again.pid(), reused);
    again.order({"echo $ZARNEXD_RUN", {}, "next-tag", true});
    ASSERT_TRUE(started(again.go(), error)) << error;
    EXPECT_EQ(again.wait(10s).output, "next-tag\n");
    again = Child();

    for (int i = 0; i < 8; ++i)
        pool.take(); // let go of at once: each ends unstarted
    ASSERT_TRUE(eventually([&] { return pool.idleCount() == 3; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pool.idleCount() + pool.startingCount(), 3) << "past its cap";
    EXPECT_EQ(test::ownSupervisors(), 3);

    // Nothing taken for the linger: none is kept, and none is left running.
    EXPECT_TRUE(eventually([&] { return pool.idleCount() == 0 && test::ownSupervisors() == 0; }, 3s))
        << pool.idleCount() << " idle, " << test::ownSupervisors() << " supervisors";

    // Closed: its idle ones end before close() returns, and it answers none and starts none after.
    pool.take();
    ASSERT_TRUE(eventually([&] { return pool.idleCount() >= 1; }));
    pool.close();
    EXPECT_EQ(test::ownSupervisors(), 0);
    EXPECT_FALSE(pool.take().valid());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test::ownSupervisors(), 0);

    SupervisorPool none({0});
    EXPECT_FALSE(none.take().valid());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test::ownSupervisors(), 0);
}

TEST(Process, AGoToASupervisorThatDiedIsAnErrorNotASignal)
{
    // Its socket is closed: telling it to start must fail, never raise SIGPIPE in the server.
    for (bool idle : {false, true}) {
        SCOPED_TRACE(idle ? "idle" : "held");
        SpawnRequest req{"true", {}, "t", true};
        req.hold = !idle;
        req.idle = idle;
        std::string error;
        Child c = childOf(Child::spawn(req), error);
        ASSERT_TRUE(c.valid()) << error;
        if (idle)
            c.order({"true", {}, "t", true});
        ::kill(c.pid(), SIGKILL);
        siginfo_t si{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(c.pid()), &si, WEXITED | WNOWAIT), 0);
        EXPECT_FALSE(started(c.go(), error));
        EXPECT_FALSE(c.valid());
        EXPECT_EQ(error.rfind("cannot start the command: ", 0), 0u) << error;
    }
}
