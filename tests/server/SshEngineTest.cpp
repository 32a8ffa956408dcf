// The SSH engine against real sshd servers on loopback (SshdFixture): runs, their output and ends, host keys,
// the backup host, and kept connections.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "SshdFixture.h"
#include "TestSupport.h"
#include "server/run/ssh/SshEngine.h"

namespace zarnexd::test {
namespace {
using namespace std::chrono_literals;

// A descriptor that becomes readable when fired, as the runner's cancel and stop descriptors do.
class Trigger {
public:
    // O_CLOEXEC keeps both ends out of programs started while a test runs, so closing them in the
    // destructor really ends the pipe.
    Trigger() { (void)::pipe2(fds_, O_CLOEXEC); }
    ~Trigger()
    {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int fd() const { return fds_[0]; }
    // A hook may fire on each piece of output. Nothing in these tests reads the bytes back, so one
    // call is enough and further calls only add bytes to the pipe.
    void fire() { (void)::write(fds_[1], "x", 1); }

private:
    int fds_[2] = {-1, -1};
};

// A file that cannot be opened reads as an empty string. The backup test relies on that for the
// run that must start nowhere.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Key set and main sshd are made once for the suite and shared by its tests. A test that stops or
// restarts a server therefore starts one of its own, so that the shared one stays up for the tests
// after it.
class SshEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto k = SshKeys::make();
        if (!k) {
            // A failure here is only kept, and SetUp reports it in each test. host_ stays null in
            // that case, which is what SetUp looks at.
            error_ = new std::string(k.error().message);
            return;
        }
        keys_ = k->release();
        auto d = Sshd::start(*keys_);
        if (!d)
            error_ = new std::string(d.error().message);
        else
            host_ = d->release();
    }
    static void TearDownTestSuite()
    {
        // Reverse order of creation: the server goes before the keys it was started with. After a
        // setup that stopped halfway some of these are null, which delete accepts.
        delete host_;
        delete keys_;
        delete error_;
        host_ = nullptr;
        keys_ = nullptr;
        error_ = nullptr;
    }
    void SetUp() override
    {
        // error_ is dereferenced only when the assertion fails, and a null host_ means
        // SetUpTestSuite has stored a message.
        ASSERT_TRUE(host_) << *error_;
        known_ = keys_->knownHosts("known_hosts", host_->knownHostsLine());
    }

    // An empty path selects the file that lists the shared host. A test that wants an empty list
    // must pass the path of an empty file, as the "unknown" host key case does.
    SshSettings settings(const std::string& knownHosts = {}) const
    {
        SshSettings s;
        s.keyFile = keys_->userKey();
        s.knownHostsFile = knownHosts.empty() ? known_ : knownHosts;
        s.connectTimeout = 10s;
        return s;
    }
    static SshOrder order(const std::string& command, const std::string& host)
    {
        SshOrder o;
        o.run.command = command;
        o.host = host;
        o.account = currentUser();
        return o;
    }
    // Starts and follows the run; the start's failure comes back as a Failed outcome with its message.
    static RunOutcome run(SshEngine& engine, const SshOrder& o, const FollowHooks& hooks = {})
    {
        auto h = engine.startOrder(o);
        if (!h) {
            RunOutcome failed;
            failed.what = "could not start: " + h.error().message;
            return failed;
        }
        // The handle is destroyed on return, so a caller that then counts the pool's connections
        // does so with this run's handle gone.
        return (*h)->follow(hooks);
    }

    inline static SshKeys* keys_ = nullptr;
    inline static Sshd* host_ = nullptr;
    inline static std::string* error_ = nullptr;
    std::string known_;
    TempDir dir_;
};

TEST_F(SshEngineTest, ARunComesBackWithItsOutputAndExitCode)
{
    struct Case {
        std::string command;
        std::string workDir;
        RunStatus status;
        std::optional<int> exitCode;
        std::vector<std::string> inOutput;
    };
    // SSH_CONNECTION ends with the server's port, so a line ending in this number shows that the
    // command ran under the sshd of this fixture.
    const std::string port = std::to_string(host_->port());
    // The third command is quoted so that the shell prints it's, which fails if the engine loses a
    // quote on the way. A missing start folder must fail with code 1 and a message instead of
    // running the command elsewhere. The shell that kills itself with signal 9 gives 128 + 9 = 137
    // and still counts as an ordinary failure with an exit code.
    const std::vector<Case> cases = {
        {"echo out; echo err >&2", "", RunStatus::Succeeded, 0, {"out\n", "err\n"}},
        {"echo \"$SSH_CONNECTION\"; id -un", "", RunStatus::Succeeded, 0, {" " + port + "\n", currentUser()}},
        {"echo 'it'\"'\"'s'; exit 3", "", RunStatus::Failed, 3, {"it's"}},
        {"pwd", dir_.path(), RunStatus::Succeeded, 0, {dir_.path() + "\n"}},
        {"pwd", dir_.file("missing"), RunStatus::Failed, 1, {"cannot change to the start folder"}},
        {"kill -9 $$", "", RunStatus::Failed, 137, {}},
    };
    // One engine for the whole table: the connection counts after the loop hold only because its
    // pool outlives the single runs.
    SshEngine engine(settings());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        SshOrder o = order(c.command, host_->address());
        o.run.workDir = c.workDir;
        std::string live;
        FollowHooks hooks;
        hooks.output = [&](std::string_view s) { live += s; };
        RunOutcome out = run(engine, o, hooks);
        EXPECT_EQ(out.status, c.status) << out.what << "\n" << out.output;
        EXPECT_EQ(out.exitCode, c.exitCode) << out.what;
        // Pieces are looked for instead of comparing the whole text, since standard output and
        // standard error may arrive in either order.
        for (const auto& s : c.inOutput)
            EXPECT_NE(out.output.find(s), std::string::npos) << out.output;
        // The hook must have received exactly the bytes of the final output, in the same order,
        // with nothing dropped or repeated.
        EXPECT_EQ(live, out.output);
    }
    // Every run of the table went over the one connection kept for the host.
    auto h = parseSshHost(host_->address(), currentUser());
    ASSERT_TRUE(h);
    EXPECT_EQ(engine.pool().count(*h), 1);
    EXPECT_EQ(engine.pool().idleCount(*h), 1);
}

TEST_F(SshEngineTest, OutputArrivesWhileTheCommandRuns)
{
    SshEngine engine(settings());
    const std::string go = dir_.file("go");
    // The command goes on only once this side has seen its first line.
    auto o = order("echo first; while [ ! -e " + go + " ]; do sleep 0.05; done; echo second", host_->address());
    std::string live;
    bool sawFirstWhileWaiting = false;
    FollowHooks hooks;
    hooks.output = [&](std::string_view s) {
        live += s;
        // The file is made only after the check, within the same call, so "second" cannot have
        // been printed before. If output were held back until the end, the file would never appear
        // and the command would loop on.
        if (!sawFirstWhileWaiting && live.find("first\n") != std::string::npos) {
            sawFirstWhileWaiting = live.find("second") == std::string::npos;
            std::ofstream(go) << "";
        }
    };
    RunOutcome out = run(engine, o, hooks);
    EXPECT_EQ(out.status, RunStatus::Succeeded) << out.what;
    EXPECT_TRUE(sawFirstWhileWaiting);
    EXPECT_EQ(out.output, "first\nsecond\n");
}

TEST_F(SshEngineTest, EndingARunLeavesNoProcessOfItOnTheHost)
{
    // Processes that ignore SIGTERM, in the background and in a subshell's background: the group's SIGKILL
    // must reach them all.
    enum class How { TimeLimit, Cancel, ServerStop };
    struct Case {
        How how;
        RunStatus status;
    };
    for (const Case& c : {Case{How::TimeLimit, RunStatus::TimedOut}, Case{How::Cancel, RunStatus::Cancelled},
                          Case{How::ServerStop, RunStatus::Interrupted}}) {
        SCOPED_TRACE(static_cast<int>(c.how));
        // The tag sits in the environment of the run's shell and its sleeps inherit it, so this
        // run's processes can be told from others on the machine.
        const std::string tag = randomTag();
        SshEngine engine(settings());
        // The ignored SIGTERM is inherited by the sleeps. The echo after the last sleep keeps the
        // shell waiting as a process of its own instead of turning into that sleep, which makes
        // four processes: the shell and sleeps 300, 301 and 302.
        auto o = order("exec env ZARNEXD_RUN=" + tag +
                           " /bin/sh -c \"trap '' TERM; sleep 300 & (sleep 301 &); echo started; sleep 302; "
                           "echo never\"",
                       host_->address());
        if (c.how == How::TimeLimit)
            o.run.timeLimit = 2s;
        // The time limit case gets both descriptors too but fires neither, so its end can come
        // only from the limit.
        Trigger cancel, stop;
        FollowHooks hooks{cancel.fd(), stop.fd(), {}};
        int seen = 0;
        hooks.output = [&](std::string_view) {
            seen = std::max(seen, countTagged(tag));
            if (seen >= 4 && c.how == How::Cancel)
                cancel.fire();
            if (seen >= 4 && c.how == How::ServerStop)
                stop.fire();
        };
        RunOutcome out = run(engine, o, hooks);
        EXPECT_EQ(out.status, c.status) << out.what << "\n" << out.output;
        // A run ended by the engine has no exit code, unlike a command that kills itself, which
        // reports 137.
        EXPECT_FALSE(out.exitCode);
        EXPECT_EQ(seen, 4) << "the shell and its three sleeps ran";
        // Counted once, without waiting: the processes must already be gone when follow returns.
        EXPECT_EQ(countTagged(tag), 0);
        EXPECT_NE(out.output.find("started"), std::string::npos);
    }
}

TEST_F(SshEngineTest, AServerKilledWhileItsRunGoesOnTakesTheRunWithIt)
{
    // A server in a child process starts the run and is killed with SIGKILL: nothing of it ends the run but
    // its connection going.
    const std::string tag = randomTag();
    // The child reports over this pipe whether the run's processes came up, so the parent does not
    // kill it too early.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t server = ::fork();
    // The child must never return into the test framework. It holds the engine and the run's
    // handle open in pause() until it is killed, so no destructor gets to end the run.
    if (server == 0) {
        SshEngine engine(settings());
        // The shell ignores SIGHUP as well as SIGTERM, so a hangup when the connection goes is not
        // enough to end it. The shell and its two sleeps make the three processes counted below.
        auto h = engine.startOrder(
            order("exec env ZARNEXD_RUN=" + tag + " /bin/sh -c \"trap '' TERM HUP; sleep 300 & sleep 301; echo never\"",
                  host_->address()));
        // At most 400 waits of 25 ms, about ten seconds, which leaves the start some of the
        // parent's twenty. A failed start skips the wait and reports "n".
        for (int i = 0; h && i < 400 && countTagged(tag) < 3; ++i)
            std::this_thread::sleep_for(25ms);
        (void)::write(ready[1], countTagged(tag) == 3 ? "y" : "n", 1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(server, 0);
    ::close(ready[1]);
    char started = 0;
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    // If the child died without writing, the read gives 0 and the test fails here instead of
    // hanging. That needs the parent's own write end closed first.
    ASSERT_EQ(::read(ready[0], &started, 1), 1);
    ::close(ready[0]);
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    // Checked only after the child is killed and reaped, so a failure here leaves no server
    // process behind.
    ASSERT_EQ(started, 'y') << "the run's shell and sleeps ran";
    int left = 3;
    // Polled for up to 300 times 50 ms, fifteen seconds, because the host notices the lost
    // connection in its own time.
    for (int i = 0; i < 300 && left > 0; ++i) {
        std::this_thread::sleep_for(50ms);
        left = countTagged(tag);
    }
    EXPECT_EQ(left, 0);
}

TEST_F(SshEngineTest, AHostKeyIsCheckedAgainstTheKnownHostsFile)
{
    auto other = Sshd::start(*keys_);
    ASSERT_TRUE(other) << other.error().message;
    // `other`'s key written down for this host: as if the host's key had changed.
    std::string changedLine = (*other)->knownHostsLine();
    // The first field of a known-hosts line names the host, here [address]:port. Only that field
    // is replaced; the key after it stays the other server's.
    changedLine.replace(0, changedLine.find(' '), "[127.0.0.1]:" + std::to_string(host_->port()));
    struct Case {
        std::string name;
        std::string lines;
        bool acceptNew;
        bool runs;
        std::string error;
    };
    // An empty error text is found in any message, so the cases that run make no demand on it. The
    // third case shows that accepting new keys covers unknown hosts only, not a changed key.
    const std::vector<Case> cases = {
        {"known", host_->knownHostsLine(), false, true, ""},
        {"changed", changedLine, false, false, "differs from the one in the known-hosts file"},
        {"changed even when new keys are taken", changedLine, true, false, "differs"},
        {"unknown", "", false, false, "is not in the known-hosts file"},
        {"unknown taken when new keys are", "", true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own file, hosts-0 to hosts-4, because an engine that accepts new keys
        // writes to it.
        std::string file = keys_->knownHosts("hosts-" + std::to_string(&c - cases.data()), c.lines);
        SshSettings s = settings(file);
        s.acceptNewHostKeys = c.acceptNew;
        SshEngine engine(s);
        RunOutcome out = run(engine, order("echo ran", host_->address()));
        EXPECT_EQ(out.status == RunStatus::Succeeded, c.runs) << out.what;
        EXPECT_NE(out.what.find(c.error), std::string::npos) << out.what;
        if (c.runs && c.acceptNew) {
            // Written down: a strict engine now knows the host.
            SshEngine strict(settings(file));
            EXPECT_EQ(run(strict, order("true", host_->address())).status, RunStatus::Succeeded);
        }
    }
}

// Where the run goes when the first host cannot be reached, and when it must not go there.
TEST_F(SshEngineTest, TheBackupHostTakesARunOnlyWhenTheFirstCannotBeReached)
{
    // Servers of this test's own, since the first one is stopped on the way.
    auto first = Sshd::start(*keys_);
    auto backup = Sshd::start(*keys_);
    ASSERT_TRUE(first && backup);
    // A port that takes connections and never says a word: no SSH greeting within INIT_TIMEOUT.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the system choose a free port, which getsockname then reads back.
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing ever calls accept: the system completes connections in the backlog by itself, so
    // connecting works and only the greeting is missing.
    ASSERT_EQ(::listen(silent, 16), 0);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string silentHost = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    std::string known = keys_->knownHosts("backup-hosts", (*first)->knownHostsLine() + (*backup)->knownHostsLine());
    std::string strange = keys_->knownHosts("backup-strange", (*backup)->knownHostsLine()); // first unknown
    struct Case {
        std::string name;
        std::string host;
        std::string knownHosts;
        std::string command;
        bool firstStopped;
        std::string ranOn; // "" : nowhere
        RunStatus status;
        std::string inWhat;
    };
    // Only a host that cannot be reached passes the run on. A command that failed has already run
    // and must not run twice, and an unknown key is refused although the backup's key is known.
    const std::vector<Case> cases = {
        {"first up", (*first)->address(), known, "exit 0", false, "first", RunStatus::Succeeded, "exit code 0"},
        {"first stopped", (*first)->address(), known, "exit 0", true, "backup", RunStatus::Succeeded,
         "exit code 0 on the backup host " + (*backup)->address()},
        {"first silent", silentHost, known, "exit 0", false, "backup", RunStatus::Succeeded, "on the backup host"},
        {"failed on the first", (*first)->address(), known, "exit 5", false, "first", RunStatus::Failed, "exit code 5"},
        {"first's key unknown", (*first)->address(), strange, "exit 0", false, "", RunStatus::Failed,
         "is not in the known-hosts file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.firstStopped)
            (*first)->stop();
        // A fresh engine for each case, so no connection kept from an earlier case hides that the
        // first host is down.
        SshEngine engine(settings(c.knownHosts));
        const std::string ran = dir_.file("ran-" + std::to_string(&c - cases.data()));
        // Each start of the command leaves a line saying on which port's sshd it ran.
        auto o = order("echo \"${SSH_CONNECTION##* }\" >> " + ran + "; " + c.command, c.host);
        o.backupHost = (*backup)->address();
        // Keeps the silent host from using up the ten seconds of connectTimeout before the backup
        // gets its turn.
        o.initTimeout = 1500ms;
        RunOutcome out = run(engine, o);
        EXPECT_EQ(out.status, c.status) << out.what;
        EXPECT_NE(out.what.find(c.inWhat), std::string::npos) << out.what;
        const std::string expected = c.ranOn == "first"    ? std::to_string((*first)->port()) + "\n"
                                     : c.ranOn == "backup" ? std::to_string((*backup)->port()) + "\n"
                                                           : "";
        // The command appends, so a second start on either host would show as a second line. A run
        // that started nowhere leaves no file, which reads as empty.
        EXPECT_EQ(readFile(ran), expected) << "the command started once, where it should";
        EXPECT_EQ(out.output.find("[run on the backup host") == 0, c.ranOn == "backup") << out.output;
        if (c.firstStopped) {
            // The cases after this one use the first server again, at the address put in the table
            // before it was stopped.
            ASSERT_TRUE((*first)->restart(false));
        }
    }
    ::close(silent);
}

TEST_F(SshEngineTest, KeptConnectionsAreReusedWithinTheLimitAndReplacedWhenLost)
{
    auto target = Sshd::start(*keys_);
    ASSERT_TRUE(target);
    SshSettings s = settings(keys_->knownHosts("kept-hosts", (*target)->knownHostsLine()));
    s.maxConnectionsPerHost = 1;
    SshEngine engine(s);
    auto host = parseSshHost((*target)->address(), currentUser());
    ASSERT_TRUE(host);

    // The only connection is held by a run: another start waits for it, and gives up at its time.
    const std::string go = dir_.file("go");
    // Started but not yet followed, the run already occupies the single connection and keeps it
    // until the file appears.
    auto held = engine.startOrder(order("while [ ! -e " + go + " ]; do sleep 0.05; done", (*target)->address()));
    ASSERT_TRUE(held) << held.error().message;
    auto busy = order("true", (*target)->address());
    busy.initTimeout = 300ms;
    auto refused = engine.startOrder(busy);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, protocol::kServerBusy);
    EXPECT_NE(refused.error().message.find("all 1 connections"), std::string::npos) << refused.error().message;

    // A start that waits gets the connection once the run is over.
    std::thread waiter([&] {
        // The delay gives the second start time to find the connection taken and wait for it
        // before the first run is let go.
        std::this_thread::sleep_for(200ms);
        std::ofstream(go) << "";
    });
    RunOutcome after;
    // On a thread of its own because the start blocks, while this thread follows the held run. The
    // outcome is read only after the join.
    std::thread second([&] { after = run(engine, order("echo second", (*target)->address())); });
    EXPECT_EQ((*held)->follow({}).status, RunStatus::Succeeded);
    waiter.join();
    second.join();
    EXPECT_EQ(after.status, RunStatus::Succeeded) << after.what;
    // Still one: the waiting start took over the existing connection instead of opening another
    // beyond the limit.
    EXPECT_EQ(engine.pool().count(*host), 1);

    // The host restarts: the kept connection is gone, and a new one serves the next run.
    ASSERT_TRUE((*target)->restart(false));
    RunOutcome again = run(engine, order("echo again", (*target)->address()));
    EXPECT_EQ(again.status, RunStatus::Succeeded) << again.what;
    EXPECT_EQ(again.output, "again\n");
    EXPECT_EQ(engine.pool().count(*host), 1);
}

TEST_F(SshEngineTest, ARunThroughTheEngineInterfaceTakesItsHostsFromTheTarget)
{
    SshEngine engine(settings());
    RunSpec runSpec;
    runSpec.command = "echo via target";
    // The first host and the backup stand in one text, separated by a comma.
    runSpec.target = "127.0.0.1:1," + host_->address(); // port 1 refuses: the backup takes it
    auto h = engine.start(runSpec);
    ASSERT_TRUE(h) << h.error().message;
    RunOutcome out = (*h)->follow({});
    EXPECT_EQ(out.status, RunStatus::Succeeded) << out.what;
    // Searched for, not compared, because output from a backup host begins with a line saying so.
    EXPECT_NE(out.output.find("via target\n"), std::string::npos);
    // A run of this engine ends with its connection, so there is nothing to take up again later.
    EXPECT_FALSE(engine.resume(runSpec, "x"));
}

TEST(SshHost, ParsesUserNameAndPort)
{
    struct Case {
        std::string text;
        std::string account;
        std::string parsed; // user@name:port, or the error's start
    };
    // A user in the text wins over the account, and port 22 is filled in when none is given. An
    // IPv6 address needs its brackets to keep its colons apart from the port. Port 70000 is above
    // the highest, 65535. A leading dash is refused in the host and in the account alike.
    const std::vector<Case> cases = {
        {"db01", "alice", "alice@db01:22"},
        {"bob@db01.example.org:2222", "alice", "bob@db01.example.org:2222"},
        {"[::1]:2200", "alice", "alice@[::1]:2200"},
        {"10.0.0.5", "alice", "alice@10.0.0.5:22"},
        {"db01", "", "host \"db01\" names no user"},
        {"", "alice", "host \"\" is not"},
        {"db01:", "alice", "host \"db01:\" is not"},
        {"db01:70000", "alice", "host \"db01:70000\" is not"},
        {"db01:22x", "alice", "host \"db01:22x\" is not"},
        {"-oProxyCommand=x", "alice", "host \"-oProxyCommand=x\" is not"},
        {"db 01", "alice", "host \"db 01\" is not"},
        {"[::1", "alice", "host \"[::1\" is not"},
        {"db01", "-oBad", "the ACCOUNT \"-oBad\""},
    };
    for (const Case& c : cases) {
        auto h = parseSshHost(c.text, c.account);
        std::string got = h ? h->text() : h.error().message;
        // Only the start is compared, so an error message may go on with further explanation.
        EXPECT_EQ(got.substr(0, c.parsed.size()), c.parsed) << c.text << ": " << got;
        if (!h) {
            EXPECT_EQ(h.error().code, protocol::kInvalidValue);
        }
    }
}

} // namespace
} // namespace zarnexd::test
