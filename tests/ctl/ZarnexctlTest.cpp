// zarnexctl as a script uses it: the real program against a real zarnexd, its output, errors and exit codes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tests/component/FakeZarnexd.h"
#include "tests/support/ZarnexdProcess.h"
#include "tests/support/TempDir.h"

// Starts the zarnexctl program with pipes on its standard streams and checks what it prints, how
// it exits and what changes on the server or on disk. Ctl owns one such process: its constructor
// spawns it and hands over the input, waitFor and waitForErr read while it runs, and finish drains
// both streams and collects the exit code. The fixture gives the tests a server, two users and a
// private home folder, then logs in as ann, so later calls find the stored context without naming
// a server. Tests that need prepared refusals or TLS use a fake server instead and build their own
// environment.
extern char** environ;

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Ran {
    // Stays -1 until Ctl::finish has collected the process, so a pipe that could not be made or a
    // process not yet finished cannot look like success.
    int exit = -1;
    std::string out, err;
};

// zarnexctl running with pipes on all three standard streams.
class Ctl {
public:
    // Runs the whole start in one go: pipes, file actions, arguments, environment, spawn, then the
    // input. If a pipe cannot be made it returns with pid_ still -1, and finish() then hands back
    // an exit of -1 with no output.
    Ctl(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& input,
        const std::string& cwd = {})
    {
        int in[2], out[2], err[2];
        if (pipe(in) || pipe(out) || pipe(err))
            return;
        // The file actions run in the child before the program starts: its ends of the pipes
        // become descriptors 0, 1 and 2, and the ends this test keeps are closed there. A child
        // holding in[1] would keep its own standard input open and wait for an end that does not
        // come.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        for (int fd : {in[1], out[0], err[0]})
            posix_spawn_file_actions_addclose(&fa, fd);
        // The folder change happens in the child, so the test's own working directory stays as it
        // is. A relative ZARNEXCTL_BINARY would then be looked up from cwd.
        if (!cwd.empty())
            posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        std::vector<std::string> argv = {ZARNEXCTL_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        // These arrays hold pointers into the strings of argv and environment, so both vectors
        // must be complete before the pointers are taken and must stay alive until posix_spawn
        // returns. The null at the end of each marks where it stops.
        std::vector<char*> a, e;
        for (auto& s : argv)
            a.push_back(s.data());
        a.push_back(nullptr);
        // The caller's variables come first, then the test's own environment without ZARNEX_*,
        // HOME and XDG_CONFIG_HOME. A developer's own login or server setting therefore cannot
        // leak into a test, while PATH and the like still reach the program.
        std::vector<std::string> environment = env;
        for (char** p = environ; *p; ++p) {
            std::string v = *p;
            if (v.rfind("ZARNEX_", 0) != 0 && v.rfind("HOME=", 0) != 0 && v.rfind("XDG_CONFIG_HOME=", 0) != 0)
                environment.push_back(v);
        }
        for (auto& s : environment)
            e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data());
        posix_spawn_file_actions_destroy(&fa);
        // The parent must drop its copies of the child's ends. As long as out[1] or err[1] stayed
        // open here, the pipes would not report a hangup and pump() would not see the end of the
        // output.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        [[maybe_unused]] auto n = write(in[1], input.data(), input.size());
        // Closing the write end is what gives the program end of file on standard input. With
        // empty input it sees that end at once, which is how the missing password is tested.
        close(in[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Ctl() { finish(); }

    // Reads until `text` is in the output (true) or the program's output ends (false); at most 20 s.
    bool waitFor(const std::string& text)
    {
        // Searches what has been collected before reading more, so text that arrived in an earlier
        // round is found without waiting. 200 rounds of at most 100 ms each give the 20 s; when
        // the streams end, the last bytes get one more search.
        for (int i = 0; i < 200; ++i) {
            if (ran_.out.find(text) != std::string::npos)
                return true;
            if (!pump(100))
                return ran_.out.find(text) != std::string::npos;
        }
        return false;
    }
    // The same for standard error.
    bool waitForErr(const std::string& text)
    {
        for (int i = 0; i < 200; ++i) {
            if (ran_.err.find(text) != std::string::npos)
                return true;
            if (!pump(100))
                return ran_.err.find(text) != std::string::npos;
        }
        return false;
    }
    // What has been read so far, without reading more. The exit code in it means nothing until
    // finish() has run.
    const Ran& seen() const { return ran_; }
    void signal(int sig) { ::kill(pid_, sig); }
    // Drains the output before waitpid, because a program blocked on a full pipe could not exit.
    // The reading stops when both streams end or after 600 rounds, about 60 s of silence. Later
    // calls, the destructor's included, find pid_ at -1 and return the stored result, so calling
    // it twice is fine. The reference lives as long as this Ctl.
    const Ran& finish()
    {
        if (pid_ > 0) {
            for (int i = 0; i < 600 && pump(100);)
                ++i;
            int status = 0;
            waitpid(pid_, &status, 0);
            // A process ended by a signal gets 128 plus the signal's number, as a shell reports
            // it: SIGKILL is 9 and gives 137. A normal exit keeps its own code.
            ran_.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
            close(out_);
            close(err_);
        }
        return ran_;
    }

private:
    // One round of reading; false once both streams have ended.
    bool pump(int ms)
    {
        // Watches both streams together, so a program that fills one of them while the other is
        // quiet does not stall. A timeout, or a poll cut short by a signal, counts as a round with
        // nothing read and not as the end.
        pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (poll(p, 2, ms) <= 0)
            return true;
        bool open = false;
        for (int i = 0; i < 2; ++i) {
            // A hangup alone also leads to a read, which then returns 0 and leaves open false.
            // Data still in the pipe after the writer has gone is reported with both flags and is
            // read first.
            if (!(p[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i ? ran_.err : ran_.out).append(buf, static_cast<std::size_t>(n));
                open = true;
            }
        }
        // Asks again without waiting, since the reads above may have emptied the pipes. A stream
        // has ended when it reports a hangup and nothing to read; both must have ended.
        pollfd again[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        poll(again, 2, 0);
        bool ended = (again[0].revents & POLLHUP) && !(again[0].revents & POLLIN) && (again[1].revents & POLLHUP) &&
                     !(again[1].revents & POLLIN);
        // A round that read something returns true even if the streams have ended since. For 5000
        // bytes from a program that has exited, the rounds read 4096 and 904, and the third reads
        // nothing and returns false.
        return open || !ended;
    }

    // Above 0 while there is a process to collect; finish() sets it back to -1 so that the process
    // is waited for and the pipes closed just once.
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    Ran ran_;
};

struct ZarnexctlTest : ::testing::Test {
    testsupport::TempDir home{"zarnexctl-home"};
    testsupport::ZarnexdProcess server;
    std::string url;

    // A failed assertion here keeps the test body from running, so a test that starts has a live
    // server and a stored login for ann, an operator. The password goes in through standard input
    // with its line end, as a script would pipe it.
    void SetUp() override
    {
        ASSERT_TRUE(server.addUser("ann", "ann-pw", "operator"));
        ASSERT_TRUE(server.addUser("vic", "vic-pw", "viewer"));
        ASSERT_TRUE(server.start());
        url = "http://127.0.0.1:" + std::to_string(server.port());
        Ran r = ctl({"--server", url, "login", "--user", "ann", "--password-stdin"}, {}, "ann-pw\n");
        ASSERT_EQ(r.exit, 0) << r.err;
    }
    // Points both HOME and XDG_CONFIG_HOME into the temporary home, so the stored login of one
    // call is found by the next one in the same test.
    std::vector<std::string> env(const std::vector<std::string>& more = {}) const
    {
        std::vector<std::string> e = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/config"};
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
    // Runs the program to its end and returns a copy of the result, because the Ctl that holds the
    // original is gone when this returns. For a run that must be watched while it goes on, a test
    // makes a Ctl itself.
    Ran ctl(const std::vector<std::string>& args, const std::vector<std::string>& more = {},
            const std::string& input = {})
    {
        Ctl c(args, env(more), input);
        return c.finish();
    }
    // Sends the definition on standard input and returns the first line of the output, which is
    // the new job's id. A refusal is recorded as a failure but does not stop the test; the
    // returned string is then no usable id.
    std::string created(const std::string& definition)
    {
        Ran r = ctl({"create", "-"}, {}, definition);
        EXPECT_EQ(r.exit, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }
    json jsonOf(const std::vector<std::string>& args, const std::vector<std::string>& more = {})
    {
        Ran r = ctl(args, more);
        EXPECT_EQ(r.exit, 0) << r.err;
        // Parses without exceptions: text that is not JSON gives a discarded value, which the next
        // check reports together with the text itself.
        json j = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out;
        return j;
    }
    // `zarnexd ARGS... --data` the server's data folder, as on the server's machine.
    Ran zarnexdTool(std::vector<std::string> args)
    {
        args.insert(args.end(), {"--data", server.dataFolder()});
        auto r = testsupport::runZarnexd(args);
        // The tool's output comes back as one string, so it is put in both fields and a test can
        // print err on failure as it does for zarnexctl.
        return Ran{r.exitCode, r.output, r.output};
    }
    // Returns the secret, the first line of the output. Without expires the option is left out
    // altogether, not passed as an empty value.
    std::string token(const std::string& name, const std::string& role, const std::string& expires = {})
    {
        std::vector<std::string> args = {"token", "add", name, "--role", role};
        if (!expires.empty())
            args.insert(args.end(), {"--expires", expires});
        Ran r = ctl(args);
        EXPECT_EQ(r.exit, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }
};

// Live processes whose command line is `command`.
int processesRunning(const std::string& command)
{
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        // Folders of /proc whose names are all digits are processes; entries such as self or
        // meminfo contain another character and are skipped.
        if (e.path().filename().string().find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process that ends while it is read (any on the machine) fails the read: it counts as gone.
        std::string cmd, stat;
        try {
            std::ifstream f(e.path() / "cmdline", std::ios::binary);
            cmd.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
            std::ifstream st(e.path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(st), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            continue;
        }
        // The state letter follows the last closing parenthesis, because the program name before
        // it may contain parentheses and spaces. In "123 (sleep) Z 1" the parenthesis found is the
        // one after sleep, and two characters on stands Z.
        auto rp = stat.rfind(')');
        bool zombie = rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z';
        // cmdline ends each argument with a null byte, so "sleep", "6213" becomes "sleep 6213 "
        // with a space at the end; hence the space added to command. The comparison is of the
        // whole line, so a shell that merely has the command in its -c text is not counted.
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (!zombie && cmd == command + " ")
            ++n;
    }
    return n;
}
} // namespace

TEST_F(ZarnexctlTest, LoginKeepsTheSessionInAPrivateFileAndLogoutEndsIt)
{
    const std::string file = home.path() + "/config/zarnex/zarnexctl.json";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask removes the file type bits from the mode, leaving the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ctl({"jobs"}).exit, 0);
    std::ifstream saved(file);
    json stored = json::parse(saved);
    // The session is read out before logging out, because the calls below need it after the stored
    // login has gone. A context without a token gives an empty string, which the next line
    // refuses.
    const std::string session = stored["contexts"][stored["current"].get<std::string>()].value("token", "");
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(ctl({"logout"}).exit, 0);
    // The old session is passed through the environment, so this failure cannot come from the
    // emptied file: the server itself must no longer accept it.
    EXPECT_EQ(ctl({"jobs"}, {"ZARNEX_TOKEN=" + session, "ZARNEX_SERVER=" + url}).exit, 1); // ended on the server
    Ran after = ctl({"jobs"});
    EXPECT_EQ(after.exit, 1);
    EXPECT_NE(after.err.find("not logged in"), std::string::npos) << after.err;
    Ran wrong = ctl({"--server", url, "login", "--user", "ann", "--password-stdin"}, {}, "nope\n");
    EXPECT_EQ(wrong.exit, 1);
    EXPECT_NE(wrong.err.find("wrong user name or password"), std::string::npos) << wrong.err;
}

TEST_F(ZarnexctlTest, BadUsageExitsTwoWithAMessageAndAnUnreachableServerThree)
{
    // The fixture is already logged in, so exit code 2 here comes from the command line and not
    // from a missing login. The list covers no command, unknown commands and options, missing
    // arguments, options that exclude each other and values out of range.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{},
                                               {"bogus"},
                                               {"--server", url, "jobz"},
                                               {"run"},
                                               {"run", "1", "--wait", "--follow"},
                                               {"jobs", "--bogus"},
                                               {"runs", "--limit", "0"},
                                               {"token", "add", "x", "--role", "root"},
                                               {"token"},
                                               {"--server", "ftp://x", "jobs"},
                                               {"exec", "true", "--timeout", "-1"}}) {
        Ran r = ctl(args);
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        EXPECT_EQ(r.exit, 2) << shown << r.err;
        EXPECT_NE(r.err.find("zarnexctl: "), std::string::npos) << shown;
    }
    Ran help = ctl({"export", "--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_NE(help.out.find("--all"), std::string::npos);
    EXPECT_EQ(ctl({"--version"}).out, "zarnexctl 0.1\n");
    // A token is given although it is made up, so the program has a credential and gets as far as
    // connecting. Nothing is expected to listen on port 1, and the failure to connect has its own
    // code, 3.
    Ran away = ctl({"jobs"}, {"ZARNEX_SERVER=http://127.0.0.1:1", "ZARNEX_TOKEN=zxt_x"});
    EXPECT_EQ(away.exit, 3) << away.err;
    EXPECT_NE(away.err.find("cannot connect"), std::string::npos);
}

TEST_F(ZarnexctlTest, FollowShowsOutputBeforeTheRunEndsAndExitsWithTheJobsCode)
{
    // The two seconds of sleep between the lines are the window in which the run must be seen as
    // running. The exit code 7 is one that zarnexctl's own failures, 1 to 3 in these tests, do not
    // use.
    std::string id = created("NAME = slow\r\nCOMMAND = echo first; sleep 2; echo second; exit 7");
    Ctl follow({"run", id, "--follow"}, env(), "");
    ASSERT_TRUE(follow.waitFor("first\n"));
    json runs = jsonOf({"runs", id, "--json"});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["status"], "running"); // the line came while the run went on
    const Ran& r = follow.finish();
    EXPECT_EQ(r.out, "first\nsecond\n");
    EXPECT_EQ(r.exit, 7) << r.err;

    // The same job a second time: with --wait the caller gets the same output and exit code as
    // with --follow.
    Ran wait = ctl({"run", id, "--wait"});
    EXPECT_EQ(wait.out, "first\nsecond\n");
    EXPECT_EQ(wait.exit, 7);
    json after = jsonOf({"runs", id, "--json"});
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0]["exit_code"], 7);
    EXPECT_EQ(after[0]["trigger"], "manual");
    // Runs are listed newest first, so index 1 is the run started with --follow; its output can
    // still be fetched after a later run of the same job.
    Ran out = ctl({"output", after[1]["id"]});
    EXPECT_EQ(out.out, "first\nsecond\n");
}

TEST_F(ZarnexctlTest, CancelEndsASleepingJobAndEveryProcessItStarted)
{
    // The process id makes the sleep time differ between test processes, so one run does not count
    // another's sleepers. A process id of 48213 gives "sleep 6213"; the shortest possible, "sleep
    // 60", still outlasts the test's waiting.
    const std::string marker = "sleep 6" + std::to_string(::getpid() % 1000);
    // Three sleepers: one in the background, one that setsid moves to a session of its own, and
    // one in the foreground. The second has left the job's process group, so a signal to that
    // group alone would miss it.
    std::string id = created("NAME = long\r\nCOMMAND = " + marker + " & setsid " + marker + " & " + marker);
    Ran started = ctl({"run", id});
    ASSERT_EQ(started.exit, 0) << started.err;
    std::string run = started.out.substr(0, started.out.find('\n'));
    // run without --wait returns before the processes are sure to exist. Cancelling too early
    // would let the count of 0 below pass without having tested anything.
    for (int i = 0; i < 200 && processesRunning(marker) < 3; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(processesRunning(marker), 3);
    Ran cancel = ctl({"cancel", run});
    EXPECT_EQ(cancel.exit, 0) << cancel.err;
    // Checked once and without waiting: when cancel returns, the processes must already be gone.
    EXPECT_EQ(processesRunning(marker), 0);
    EXPECT_EQ(jsonOf({"runs", id, "--json"})[0]["status"], "cancelled");
    // The run has ended by now, so there is nothing left to cancel and that is an error.
    EXPECT_EQ(ctl({"cancel", run}).exit, 1);
}

TEST_F(ZarnexctlTest, TokensServeScriptsUntilRevokedOrExpiredAndAViewerTokenOnlyReads)
{
    const std::string op = token("deploy", "operator");
    // rfind with position 0 looks at the start of the string alone, so this asks whether the token
    // begins with the prefix.
    ASSERT_EQ(op.rfind("zxt_", 0), 0u);
    const std::string file = home.path() + "/token";
    std::ofstream(file) << op << "\n";
    // No stored login is needed: the token comes from a file or the environment.
    EXPECT_EQ(ctl({"logout"}).exit, 0);
    EXPECT_EQ(ctl({"--server", url, "--token-file", file, "jobs"}).exit, 0);
    EXPECT_EQ(ctl({"create", "-"}, {}, "NAME = x").exit, 1); // no login any more
    Ran made = ctl({"create", "-"}, {"ZARNEX_SERVER=" + url, "ZARNEX_TOKEN=" + op}, "NAME = j\r\nCOMMAND = true");
    ASSERT_EQ(made.exit, 0) << made.err;
    std::string id = made.out.substr(0, made.out.find('\n'));
    const std::vector<std::string> asOp = {"ZARNEX_SERVER=" + url, "ZARNEX_TOKEN=" + op};

    // No role is given here; the refusals below show that such a token is a viewer's.
    Ran v = ctl({"token", "add", "watch"}, asOp);
    ASSERT_EQ(v.exit, 0) << v.err;
    const std::vector<std::string> asViewer = {"ZARNEX_SERVER=" + url,
                                               "ZARNEX_TOKEN=" + v.out.substr(0, v.out.find('\n'))};
    EXPECT_EQ(ctl({"show", id}, asViewer).exit, 0);
    std::string run = ctl({"run", id}, asOp).out;
    run = run.substr(0, run.find('\n'));
    // Each command would change or run something, and each must be refused with a message that
    // mentions the viewer role. The input matters to create, which reads its definition from
    // standard input.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"cancel", run}, {"create", "-"}, {"exec", "true"}, {"run", id}}) {
        Ran r = ctl(args, asViewer, "NAME = y");
        EXPECT_EQ(r.exit, 1) << args[0];
        EXPECT_NE(r.err.find("viewer"), std::string::npos) << args[0] << ": " << r.err;
    }

    json list = jsonOf({"token", "list", "--json"}, asOp);
    ASSERT_EQ(list.size(), 2u);
    // The prefix is cut off before searching, so the secret would also be found if the list showed
    // it without its first four characters.
    EXPECT_EQ(list.dump().find(op.substr(4)), std::string::npos);
    EXPECT_EQ(ctl({"token", "revoke", "watch"}, asOp).exit, 0);
    Ran revoked = ctl({"jobs"}, asViewer);
    EXPECT_EQ(revoked.exit, 1);
    EXPECT_NE(revoked.err.find("revoked or expired"), std::string::npos) << revoked.err;

    Ran brief = ctl({"token", "add", "brief", "--expires", "1s"}, asOp);
    ASSERT_EQ(brief.exit, 0) << brief.err;
    const std::vector<std::string> asBrief = {"ZARNEX_SERVER=" + url,
                                              "ZARNEX_TOKEN=" + brief.out.substr(0, brief.out.find('\n'))};
    // The token was made to last one second; half a second more puts the next call clearly past
    // its end.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(ctl({"jobs"}, asBrief).exit, 1);
}

TEST_F(ZarnexctlTest, ExportAndImportGiveEqualJobsAndUpdateMatchesByFolderAndName)
{
    // The three jobs differ in what an export can lose: a schedule, a nested folder with an equals
    // sign inside a value, and no folder at all.
    created("NAME = Backup\r\nFOLDER_NAME = Ops\r\nCOMMAND = tar c /etc\r\nSCHEDULE_TYPE = D\r\nSTART_TIME = 02:00");
    created("NAME = Report\r\nFOLDER_NAME = Reports/Daily\r\nCOMMAND = df -h\r\nDESCRIPTION = disk = full?");
    created("NAME = Loose\r\nCOMMAND = date");
    // Jobs by name, with what the list shows of them.
    auto byName = [&] {
        std::map<std::string, json> m;
        for (const auto& j : jsonOf({"jobs", "--json", "--columns", "COMMAND"}))
            m[j["name"]] = j;
        return m;
    };
    auto before = byName();
    ASSERT_EQ(before.size(), 3u);

    testsupport::TempDir out{"zarnexctl-export"};
    Ran e = ctl({"export", "--all", out.path()});
    ASSERT_EQ(e.exit, 0) << e.err;
    EXPECT_TRUE(fs::exists(out.path() + "/Reports/Daily/Report.job"));
    EXPECT_TRUE(fs::exists(out.path() + "/Loose.job"));
    // Opened in binary so that the carriage returns are compared too. The file must hold the same
    // bytes as an export of the one job to standard output.
    std::ifstream f(out.path() + "/Ops/Backup.job", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, ctl({"export", before["Backup"]["id"]}).out);
    EXPECT_EQ(text, "[Variables]\r\nNAME = Backup\r\nFOLDER_NAME = Ops\r\nCOMMAND = tar c /etc\r\n"
                    "SCHEDULE_TYPE = D\r\nSTART_TIME = 02:00\r\n");

    // The properties are saved before the jobs are deleted, since afterwards the server has
    // nothing left to compare the import with.
    std::map<std::string, json> shown;
    for (const auto& [name, j] : before) {
        shown[name] = jsonOf({"show", j["id"], "--json"})["properties"];
        EXPECT_EQ(ctl({"delete", j["id"]}).exit, 0);
    }
    Ran imported = ctl({"import", out.path()});
    ASSERT_EQ(imported.exit, 0) << imported.err;
    auto after = byName();
    ASSERT_EQ(after.size(), 3u);
    for (const auto& [name, j] : after) {
        // Import makes new jobs, so the ids must differ while the names stay the same.
        EXPECT_NE(j["id"], before[name]["id"]);
        json props = jsonOf({"show", j["id"], "--json"})["properties"];
        // These three describe runs, not the job's definition, and may differ between the old job
        // and the new one. They are removed from both sides before the comparison.
        for (auto derived : {"LAST_RUN_STATUS", "LAST_RUN_TIME", "NEXT_RUN_TIME"})
            props.erase(derived), shown[name].erase(derived);
        EXPECT_EQ(props, shown[name]) << name;
    }
    EXPECT_EQ(shown["Report"]["DESCRIPTION"], "disk = full?");

    // The new file changes the command and leaves out the schedule, so the update has one value to
    // replace and one to clear.
    std::ofstream(out.path() + "/Ops/Backup.job", std::ios::binary | std::ios::trunc)
        << "[Variables]\r\nNAME = Backup\r\nFOLDER_NAME = Ops\r\nCOMMAND = tar c /srv\r\n";
    Ran updated = ctl({"import", "--update", out.path() + "/Ops/Backup.job"});
    ASSERT_EQ(updated.exit, 0) << updated.err;
    const std::string backupId = after["Backup"]["id"];
    // The line begins with the id the job already had: the match went by folder and name, and no
    // fourth job appeared.
    EXPECT_EQ(updated.out.rfind("updated " + backupId, 0), 0u) << updated.out;
    json backup = jsonOf({"show", backupId, "--json"})["properties"];
    EXPECT_EQ(backup["COMMAND"], "tar c /srv");
    EXPECT_EQ(backup["SCHEDULE_TYPE"], ""); // what the file no longer says is cleared
    EXPECT_EQ(jsonOf({"jobs", "--json"}).size(), 3u);
}

TEST_F(ZarnexctlTest, ScriptsAndCommandsRunOnTheServer)
{
    Ran exec = ctl({"exec", "echo hello"});
    EXPECT_EQ(exec.exit, 0) << exec.err;
    EXPECT_EQ(exec.out, "hello\n");
    // exec reports a failing command as 1 whatever its code, here 4; run with --follow or --wait
    // passes the job's own code on.
    Ran failing = ctl({"exec", "echo oops; exit 4"});
    EXPECT_EQ(failing.exit, 1);
    EXPECT_EQ(failing.out, "oops\n");
    Ran async = ctl({"exec", "echo later", "--async"});
    ASSERT_EQ(async.exit, 0) << async.err;
    std::string run = async.out.substr(0, async.out.find('\n'));
    Ran out;
    // With --async the call returns the run's id without waiting, so the output is asked for again
    // until it is there, at most 100 times with 20 ms between.
    for (int i = 0; i < 100 && out.out != "later\n"; ++i) {
        std::this_thread::sleep_for(20ms);
        out = ctl({"output", run});
    }
    EXPECT_EQ(out.out, "later\n");
    json commands = jsonOf({"runs", "--commands", "--json"});
    // One entry, although three commands have run by now: the two that were waited for are not in
    // this list.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["command"], "echo later");
    Ran script = ctl({"script", "-"}, {}, "LogWrite(\"from quor\")\n");
    EXPECT_EQ(script.exit, 0) << script.err;
    EXPECT_NE(script.out.find("from quor"), std::string::npos) << script.out;
    Ran get = ctl({"get", "999", "NAME"});
    EXPECT_EQ(get.exit, 1);
    EXPECT_NE(get.err.find("no job"), std::string::npos);
}

TEST_F(ZarnexctlTest, FollowAndWaitNameTheRunAndEndWithACodePerOutcome)
{
    // One row per way a run can end: with the job's own code, by its time limit as 124, and with
    // success. Cancelling and Ctrl+C need a second actor and follow after the loop.
    struct Case {
        std::string command;
        std::string timeout;
        int exit;
        std::string said;
    } cases[] = {
        {"echo out; exit 7", "0", 7, "failed: the job exited with code 7"},
        {"echo out; sleep 30", "1", 124, "timed out"},
        {"echo out", "0", 0, ""},
    };
    for (const Case& c : cases) {
        // The rows share one folder and name. create accepts that and makes a separate job each
        // time, so the id and not the name tells them apart.
        std::string id =
            created("NAME = j\r\nFOLDER_NAME = F\r\nCOMMAND = " + c.command + "\r\nTIMEOUT = " + c.timeout);
        for (const char* how : {"--follow", "--wait"}) {
            Ran r = ctl({"run", id, how});
            EXPECT_EQ(r.exit, c.exit) << c.command << " " << how << ": " << r.err;
            // The output once, on standard output; the run id and the outcome on standard error.
            EXPECT_EQ(r.out, "out\n") << c.command << " " << how;
            EXPECT_NE(r.err.find("run "), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("out\n"), std::string::npos) << r.err;
            if (!c.said.empty()) {
                EXPECT_NE(r.err.find(c.said), std::string::npos) << how << ": " << r.err;
            }
            // The newest run comes first, so entry 0 is the run just made, and its id must be the
            // one that standard error named.
            json runs = jsonOf({"runs", id, "--json"});
            EXPECT_NE(r.err.find("run " + runs[0]["id"].get<std::string>() + " "), std::string::npos) << r.err;
        }
    }

    std::string id = created("NAME = sleeper\r\nFOLDER_NAME = F\r\nCOMMAND = echo start; sleep 30");
    Ctl follow({"run", id, "--follow"}, env(), "");
    ASSERT_TRUE(follow.waitFor("start\n"));
    const std::string run = jsonOf({"runs", id, "--json"})[0]["id"];
    // Looks at what has already been read, so the line naming the run must have arrived by the
    // time the job's first output was seen.
    EXPECT_NE(follow.seen().err.find("run " + run + " "), std::string::npos) << follow.seen().err;
    EXPECT_EQ(ctl({"cancel", run}).exit, 0);
    const Ran& cancelled = follow.finish();
    EXPECT_EQ(cancelled.exit, 125) << cancelled.err;
    EXPECT_NE(cancelled.err.find("cancelled"), std::string::npos) << cancelled.err;

    // Ctrl+C leaves the run going and says how to follow or end it.
    Ctl again({"run", id, "--wait"}, env(), "");
    // The signal has to wait for this message. Sent earlier, it could end zarnexctl before a run
    // exists, and there would be nothing to name in the message.
    ASSERT_TRUE(again.waitForErr("started"));
    const std::string second = jsonOf({"runs", id, "--json"})[0]["id"];
    again.signal(SIGINT);
    const Ran& stopped = again.finish();
    // 130 is 128 plus SIGINT's 2, which finish() would also give for a process the signal killed.
    // The texts checked next show that zarnexctl caught it and spoke before leaving.
    EXPECT_EQ(stopped.exit, 130);
    EXPECT_NE(stopped.err.find("goes on"), std::string::npos) << stopped.err;
    EXPECT_NE(stopped.err.find("zarnexctl cancel " + second), std::string::npos) << stopped.err;
    EXPECT_EQ(jsonOf({"runs", id, "--json"})[0]["status"], "running");
    // Ends the sleeper, which by design has outlived the zarnexctl that started it.
    EXPECT_EQ(ctl({"cancel", second}).exit, 0);
}

TEST_F(ZarnexctlTest, EveryCommandPrintsJsonWithTheGlobalOption)
{
    std::string id = created("NAME = j\r\nFOLDER_NAME = F\r\nCOMMAND = echo hi");
    Ran started = ctl({"run", id});
    const std::string run = started.out.substr(0, started.out.find('\n'));
    testsupport::TempDir dir{"zarnexctl-json"};
    // The order counts: the export to a folder fills what the import then reads, disable comes
    // before enable and the later run, and the token is added before it is revoked.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"jobs"},
             {"show", id},
             {"get", id, "NAME"},
             {"set", id, "DESCRIPTION", "d"},
             {"export", id},
             {"export", "--all", dir.path()},
             {"import", "--dry-run", dir.path()},
             {"disable", id},
             {"enable", id},
             {"runs", id},
             {"output", run},
             {"run", id, "--wait"},
             {"exec", "echo x"},
             {"script", "-"},
             {"token", "add", "t1"},
             {"token", "list"},
             {"token", "revoke", "t1"},
             {"context", "list"},
         }) {
        for (const char* form : {"--json", "-o"}) {
            std::vector<std::string> a = args;
            if (std::string(form) == "-o")
                a.insert(a.begin(), {"-o", "json"});
            else
                a.insert(a.begin(), "--json");
            // Both forms of add run before either revoke, so the form is appended to the name,
            // giving "t1--json" and "t1-o". Each revoke then finds the token of its own form.
            if (args[0] == "token" && args[1] != "list")
                a.back() += form;
            // The input is a script for the one command that reads it, "script -".
            Ran r = ctl(a, {}, "LogWrite(\"q\")\n");
            std::string shown;
            for (const auto& w : a)
                shown += w + " ";
            EXPECT_EQ(r.exit, 0) << shown << r.err;
            json j = json::parse(r.out, nullptr, false);
            EXPECT_FALSE(j.is_discarded()) << shown << "\n" << r.out;
        }
    }
    // After the command too, as before.
    EXPECT_FALSE(json::parse(ctl({"--server", url, "jobs", "--json"}).out, nullptr, false).is_discarded());
    // Comes last because it ends the login that the calls above rely on.
    EXPECT_EQ(json::parse(ctl({"logout", "--json"}).out, nullptr, false).value("logged_out", false), true);
}

TEST_F(ZarnexctlTest, ContextsKeepSeveralServersAndSpellingsOfOneServerMatch)
{
    testsupport::ZarnexdProcess other;
    ASSERT_TRUE(other.addUser("bo", "bo-pw", "operator"));
    ASSERT_TRUE(other.start());
    // Written with localhost and a slash at the end on purpose, so that the spellings tried below
    // differ from the one used to log in.
    const std::string otherUrl = "http://localhost:" + std::to_string(other.port()) + "/";
    Ran in =
        ctl({"--server", otherUrl, "--context", "other", "login", "--user", "bo", "--password-stdin"}, {}, "bo-pw\n");
    ASSERT_EQ(in.exit, 0) << in.err;
    created("NAME = on-other\r\nFOLDER_NAME = F\r\nCOMMAND = true"); // the current context is the new one
    json contexts = jsonOf({"context", "list", "--json"});
    ASSERT_EQ(contexts.size(), 2u) << contexts.dump();
    // The first context was named by the login in SetUp, not by this test, so its name is found as
    // the one that is not "other".
    std::string first;
    for (const auto& c : contexts)
        if (c["name"] != "other")
            first = c["name"];
    EXPECT_EQ(ctl({"context", "use", first}).exit, 0);
    EXPECT_EQ(jsonOf({"jobs", "--json"}).size(), 0u);
    EXPECT_EQ(jsonOf({"--context", "other", "jobs", "--json"}).size(), 1u);
    // The login's session serves every spelling of its server.
    const std::string port = std::to_string(other.port());
    // The current context is the first server again, so these calls succeed just if the session is
    // found by the server's address, with or without scheme and slash.
    for (const std::string& spelling : {"http://127.0.0.1:" + port, "http://localhost:" + port,
                                        "http://127.0.0.1:" + port + "/", "localhost:" + port})
        EXPECT_EQ(ctl({"--server", spelling, "jobs", "--json"}).exit, 0) << spelling;
    EXPECT_EQ(ctl({"--context", "nowhere", "jobs"}).exit, 2);
}

TEST_F(ZarnexctlTest, AServerThatIsNotThereIsNotANeedToLogIn)
{
    testsupport::TempDir empty{"zarnexctl-nologin"};
    const std::vector<std::string> fresh = {"HOME=" + empty.path(), "XDG_CONFIG_HOME=" + empty.path()};
    // Hides the fixture's ctl, which would add the home folder where ann is logged in. Here the
    // caller's environment is used as given.
    auto ctl = [&](const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& input = {}) {
        Ctl c(args, env, input);
        return c.finish();
    };
    // There is no login and no server. Exit code 3 shows that the missing connection is reported,
    // not the missing login; the next call, to a server that answers, gets the login message.
    Ran typo = ctl({"--server", "http://127.0.0.1:" + std::to_string(test::unusedPort()), "jobs"}, fresh);
    EXPECT_EQ(typo.exit, 3) << typo.err;
    EXPECT_NE(typo.err.find("cannot connect"), std::string::npos) << typo.err;
    Ran there = ctl({"--server", url, "jobs"}, fresh);
    EXPECT_EQ(there.exit, 1) << there.err;
    EXPECT_NE(there.err.find("not logged in"), std::string::npos) << there.err;
    // An empty password is refused before anything is sent.
    Ran empty_pw = ctl({"--server", url, "login", "--user", "ann"}, fresh, "");
    // Code 2, like other bad usage, since the server has not been asked.
    EXPECT_EQ(empty_pw.exit, 2) << empty_pw.err;
    EXPECT_NE(empty_pw.err.find("no password"), std::string::npos) << empty_pw.err;
}

TEST_F(ZarnexctlTest, TokenSecretsGoToFilesOnlyTheirOwnerReads)
{
    const std::string file = home.path() + "/ci.token";
    Ran r = ctl({"token", "add", "ci", "--output", file});
    ASSERT_EQ(r.exit, 0) << r.err;
    // With --output the secret stays off standard output, where a script's log might keep it.
    EXPECT_EQ(r.out, "");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream f(file);
    std::string secret;
    std::getline(f, secret);
    EXPECT_EQ(secret.rfind("zxt_", 0), 0u);
    EXPECT_EQ(ctl({"--server", url, "--token-file", file, "jobs"}).exit, 0);

    // A shell's redirection makes the file 0644 before zarnexctl runs.
    const std::string shell = home.path() + "/shell.token";
    // The umask gives the redirected file 0644, so the 0600 checked below must have been set by
    // zarnexctl on the file it found as its standard output. HOME and XDG_CONFIG_HOME are set in
    // the line because this call does not go through Ctl.
    const std::string line = "umask 022; HOME='" + home.path() + "' XDG_CONFIG_HOME='" + home.path() + "/config' " +
                             ZARNEXCTL_BINARY + " token add shell > '" + shell + "' 2>/dev/null";
    ASSERT_EQ(std::system(line.c_str()), 0);
    ASSERT_EQ(::stat(shell.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ZarnexctlTest, ImportChecksEveryFileFirstAndARunAgainChangesNothing)
{
    testsupport::TempDir dir{"zarnexctl-import"};
    // Makes missing folders, replaces an earlier file of the same name, and writes in binary so
    // that the line ends stay as given.
    auto write = [&](const std::string& name, const std::string& text) {
        fs::create_directories(fs::path(dir.path() + "/" + name).parent_path());
        std::ofstream(dir.path() + "/" + name, std::ios::binary) << text;
    };
    write("a.job", "NAME = A\r\nFOLDER_NAME = Ops\r\nCOMMAND = true\r\n");
    write("b.job", "NAME = B\r\nFOLDER_NAME = Ops\r\nCOMMAND = true\r\n");
    write("c.job", "NAME = C\r\nFOLDER_NAME = Ops\r\nSCHEDULE_TYPE = Q\r\n"); // the server refuses it
    Ran bad = ctl({"import", dir.path()});
    EXPECT_EQ(bad.exit, 1);
    EXPECT_NE(bad.err.find("c.job"), std::string::npos) << bad.err;
    // a.job and b.job are good, yet neither was created: one refused file stops the whole import
    // before anything changes.
    EXPECT_EQ(jsonOf({"jobs", "--json"}).size(), 0u) << bad.out << bad.err;

    write("c.job", "NAME = C\r\nCOMMAND = true\r\n");
    write("sub/d.job", "FOLDER_NAME = Ops\r\nCOMMAND = true\r\n"); // no NAME: refused before sending
    Ran noName = ctl({"import", dir.path()});
    EXPECT_EQ(noName.exit, 1);
    EXPECT_NE(noName.err.find("d.job"), std::string::npos) << noName.err;
    EXPECT_EQ(jsonOf({"jobs", "--json"}).size(), 0u);
    // The bad file has to go, or the imports below would be refused as well.
    fs::remove(dir.path() + "/sub/d.job");

    Ran dry = ctl({"import", "--dry-run", dir.path()});
    EXPECT_EQ(dry.exit, 0) << dry.err;
    EXPECT_NE(dry.out.find("would create"), std::string::npos) << dry.out;
    EXPECT_EQ(jsonOf({"jobs", "--json"}).size(), 0u);

    Ran once = ctl({"import", dir.path()});
    EXPECT_EQ(once.exit, 0) << once.err;
    EXPECT_NE(once.err.find("has no FOLDER_NAME"), std::string::npos) << once.err; // c.job
    // The same files again, without --update: the jobs are already there, so nothing is created
    // and the count stays at three.
    Ran twice = ctl({"import", dir.path()});
    EXPECT_EQ(twice.exit, 0) << twice.err;
    EXPECT_EQ(twice.out.find("created"), std::string::npos) << twice.out;
    EXPECT_EQ(jsonOf({"jobs", "--json"}).size(), 3u);

    // Two jobs of one folder and name: --update cannot choose, and changes nothing.
    created("NAME = A\r\nFOLDER_NAME = Ops\r\nCOMMAND = false");
    // The server now has two jobs A in Ops, with the commands true and false. The file's third
    // command would show in the list below if either had been touched.
    write("a.job", "NAME = A\r\nFOLDER_NAME = Ops\r\nCOMMAND = echo new\r\n");
    Ran ambiguous = ctl({"import", "--update", dir.path()});
    EXPECT_EQ(ambiguous.exit, 1);
    EXPECT_NE(ambiguous.err.find("cannot tell which"), std::string::npos) << ambiguous.err;
    for (const auto& j : jsonOf({"jobs", "--json", "--columns", "COMMAND"}))
        EXPECT_NE(j["COMMAND"], "echo new");
}

// What the server keeps without effect is told on standard error by every command that sets it, and the
// command still succeeds; its standard output stays what scripts read.
TEST_F(ZarnexctlTest, PropertiesWithoutEffectAreWarnedOfOnStandardError)
{
    Ran made = ctl({"create", "-"}, {}, "NAME = w\r\nFOLDER_NAME = Ops\r\nCOMMAND = true\r\nWINDOW = Notepad\r\n");
    ASSERT_EQ(made.exit, 0) << made.err;
    const std::string id = made.out.substr(0, made.out.find('\n'));
    // The id and its line end are the whole of standard output, so a script that captures it does
    // not pick up the warning.
    EXPECT_EQ(made.out, id + "\n");
    EXPECT_NE(made.err.find("zarnexctl: warning: job " + id + ": WINDOW: kept, has no effect on this server"),
              std::string::npos)
        << made.err;

    Ran set = ctl({"set", id, "PRIORITY", "5"});
    EXPECT_EQ(set.exit, 0) << set.err;
    EXPECT_NE(set.err.find("job " + id + ": PRIORITY: kept"), std::string::npos) << set.err;
    Ran acting = ctl({"set", id, "TIMEOUT", "5"});
    EXPECT_EQ(acting.exit, 0) << acting.err;
    // TIMEOUT does have an effect, so nothing at all may be said; a warning for each property set
    // would fail here.
    EXPECT_EQ(acting.err, "");

    testsupport::TempDir dir{"zarnexctl-warn"};
    std::ofstream(dir.path() + "/x.job", std::ios::binary) << "NAME = X\r\nFOLDER_NAME = Ops\r\nLOG = /tmp/x.log\r\n";
    Ran imported = ctl({"import", dir.path()});
    EXPECT_EQ(imported.exit, 0) << imported.err;
    EXPECT_NE(imported.err.find("x.job: LOG: kept"), std::string::npos) << imported.err;
}

TEST_F(ZarnexctlTest, CompletionScriptsForBashAndZsh)
{
    Ran bash = ctl({"completion", "bash"});
    ASSERT_EQ(bash.exit, 0) << bash.err;
    const std::string script = home.path() + "/zarnexctl.bash";
    std::ofstream(script) << bash.out;
    // A line as typed so far and the one word it must complete to. The row with --server checks
    // that an option and its value before the command are passed over.
    struct Case {
        std::string line;
        std::string expect;
    } cases[] = {{"zarnexctl to", "token"},
                 {"zarnexctl token a", "add"},
                 {"zarnexctl run 1 --fo", "--follow"},
                 {"zarnexctl --server http://x imp", "import"},
                 {"zarnexctl import --dr", "--dry-run"},
                 {"zarnexctl context u", "use"}};
    for (const Case& c : cases) {
        const std::string out = home.path() + "/reply";
        // Does what bash does on Tab: fills COMP_WORDS, points COMP_CWORD at the last word and
        // calls the function. "zarnexctl token a" has three words, so the index is 2. The replies
        // are joined into one line, so a second suggestion would fail the comparison.
        const std::string cmd = "bash -c 'source " + script + "; COMP_WORDS=(" + c.line +
                                "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zarnexctl; echo \"${COMPREPLY[*]}\"' > " +
                                out;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream f(out);
        std::string reply;
        std::getline(f, reply);
        EXPECT_EQ(reply, c.expect) << c.line;
    }
    Ran zsh = ctl({"completion", "zsh"});
    ASSERT_EQ(zsh.exit, 0);
    const std::string zscript = home.path() + "/_zarnexctl";
    std::ofstream(zscript) << zsh.out;
    // -f keeps the user's own startup files out. whence fails if sourcing the script did not
    // define the function.
    const std::string check = "zsh -f -c 'source " + zscript + " && whence -w _zarnexctl' >/dev/null 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0);
}

// A server that answers refusals with an HTTP error status and the usual JSON body: zarnexctl reads the code and
// the text from the body, as it does from a 200 answer.
TEST(ZarnexctlAnswers, RefusalsWithAnErrorStatusReadLikeTheirJsonBody)
{
    test::FakeZarnexd server;
    testsupport::TempDir home{"zarnexctl-fake"};
    // ZARNEX_SERVER names the fake server, so the calls below need no --server.
    const std::vector<std::string> env = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path(),
                                          "ZARNEX_SERVER=http://127.0.0.1:" + server.portText()};
    auto ctl = [&](const std::vector<std::string>& args, const std::string& input = {}) {
        Ctl c(args, env, input);
        return c.finish();
    };
    Ran wrong = ctl({"login", "--user", "operator", "--password-stdin"}, "nope\n");
    EXPECT_EQ(wrong.exit, 1);
    EXPECT_EQ(wrong.err, "zarnexctl: Wrong user name or password\n");
    // The login must succeed first, so that the cases are refused for their prepared answer and
    // not for a missing session.
    Ran in = ctl({"login", "--user", test::FakeZarnexd::kUser, "--password-stdin"},
                 std::string(test::FakeZarnexd::kPassword) + "\n");
    ASSERT_EQ(in.exit, 0) << in.err;
    // One refusal: the route the fake server answers, the status and body it sends, the command
    // that asks for it and the text that must be shown. The last row has no error text, so the
    // code itself has to appear.
    struct Case {
        std::string route;
        int status;
        std::string body;
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {"GET /api/v1/jobs/9/properties/NAME",
         404,
         R"({"code":-103,"error":"No job has the id 9"})",
         {"get", "9", "NAME"},
         "No job has the id 9"},
        {"POST /api/v1/jobs",
         400,
         R"({"code":-105,"error":"line 1: no = in it"})",
         {"create", "-"},
         "line 1: no = in it"},
        {"POST /api/v1/commands",
         403,
         R"({"code":-110,"error":"viewers cannot run commands"})",
         {"exec", "true"},
         "viewers cannot run commands"},
        {"POST /api/v1/jobs/9/run",
         503,
         R"({"code":-108,"error":"too many runs"})",
         {"run", "9", "--wait"},
         "too many runs"},
        {"DELETE /api/v1/jobs/9", 409, R"({"code":-111})", {"delete", "9"}, "code -111"},
    };
    for (const Case& c : cases) {
        server.answer(c.route, c.body, c.status);
        Ran r = ctl(c.args, "x");
        EXPECT_EQ(r.exit, 1) << c.route << ": " << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.route << ": " << r.err;
        // The status must not be mentioned, since the body already said what went wrong.
        EXPECT_EQ(r.err.find("HTTP status"), std::string::npos) << c.route << ": " << r.err;
    }
    // A session that ended answers 401 with its body; that is a need to log in again.
    server.answer("GET /api/v1/jobs", R"({"code":-101,"error":"The session has expired: log in again"})", 401);
    Ran ended = ctl({"jobs"});
    EXPECT_EQ(ended.exit, 1);
    EXPECT_NE(ended.err.find("The session has expired"), std::string::npos) << ended.err;
}

// A relative --ca-file is kept as the absolute path it named, so the login serves from any folder.
TEST(ZarnexctlTls, TheCaFileIsStoredAbsolute)
{
    testsupport::TempDir dir{"zarnexctl-tls"};
    const std::string make = "cd '" + dir.path() +
                             "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                             "-addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out ca.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    test::FakeZarnexd server(dir.path() + "/ca.pem", dir.path() + "/key.pem");
    const std::vector<std::string> env = {"HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir.path()};
    // Started in the folder that holds ca.pem, where the relative name leads to the file.
    Ctl login({"--server", "https://127.0.0.1:" + server.portText(), "--ca-file", "ca.pem", "login", "--user",
               test::FakeZarnexd::kUser, "--password-stdin"},
              env, std::string(test::FakeZarnexd::kPassword) + "\n", dir.path());
    ASSERT_EQ(login.finish().exit, 0) << login.finish().err;
    std::ifstream f(dir.path() + "/zarnex/zarnexctl.json");
    json stored = json::parse(f, nullptr, false);
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored["contexts"][stored["current"].get<std::string>()]["ca_file"], dir.path() + "/ca.pem");
    server.answer("GET /api/v1/jobs", R"({"code":1,"jobs":[]})");
    // Started in the root folder, where the relative name "ca.pem" would not lead to that file;
    // the stored path has to do it.
    Ctl jobs({"jobs"}, env, "", "/");
    EXPECT_EQ(jobs.finish().exit, 0) << jobs.finish().err;
}

// Grants through zarnexctl and on the server's machine: a user with no role of their own, operator on
// Finance/*, disables a job there and is refused one elsewhere; whoami shows the grant; only an operator of
// the whole server manages grants.
TEST_F(ZarnexctlTest, GrantsGiveAFolderToAUserWithoutARole)
{
    // The server is already running, and the login further down shows that it accepts a user added
    // now.
    ASSERT_TRUE(server.addUser("fay", "fay-pw", "none"));
    const std::string mine = created("NAME = pay\r\nFOLDER_NAME = Finance/Payroll\r\nCOMMAND = true");
    const std::string other = created("NAME = backup\r\nFOLDER_NAME = Ops\r\nCOMMAND = true");
    Ran added = ctl({"grant", "add", "fay", "Finance/*", "operator"});
    ASSERT_EQ(added.exit, 0) << added.err;
    // This grant is made by zarnexd on the data folder; the list fetched through the server next
    // must show it beside the other.
    Ran onMachine = zarnexdTool({"grant", "add", "@ops", "Ops", "viewer"});
    ASSERT_EQ(onMachine.exit, 0) << onMachine.err;
    Ran listed = ctl({"grant", "list"});
    EXPECT_EQ(listed.out, "WHO   PATTERN    ROLE\n@ops  Ops        viewer\nfay   Finance/*  operator\n");
    // The pattern is refused with 1, while the unknown role on the next line counts as bad usage
    // and gives 2.
    EXPECT_EQ(ctl({"grant", "add", "fay", "Fin*", "viewer"}).exit, 1);
    EXPECT_EQ(ctl({"grant", "add", "fay", "Ops", "owner"}).exit, 2);

    // Replaces ann's login in the stored context, so from here on the calls run as fay. The jobs
    // and grants had to be made before this.
    Ran in = ctl({"--server", url, "login", "--user", "fay", "--password-stdin"}, {}, "fay-pw\n");
    ASSERT_EQ(in.exit, 0) << in.err;
    Ran me = ctl({"whoami"});
    EXPECT_EQ(me.out, "fay (none)\nWHO  PATTERN    ROLE\nfay  Finance/*  operator\n");
    EXPECT_EQ(ctl({"disable", mine}).exit, 0);
    Ran refused = ctl({"disable", other});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find("may not change or run the jobs of folder \"Ops\""), std::string::npos) << refused.err;
    Ran jobs = ctl({"jobs", "--json"});
    // Two jobs exist, but the list holds just the one in the folder granted to fay.
    EXPECT_EQ(json::parse(jobs.out).size(), 1u) << jobs.out;
    EXPECT_EQ(ctl({"grant", "remove", "fay", "Finance/*"}).exit, 1);

    Ran removed = zarnexdTool({"grant", "remove", "fay", "Finance/*"});
    EXPECT_EQ(removed.exit, 0) << removed.err;
    std::this_thread::sleep_for(200ms); // the server reads the grants again after at most 100 ms
    // The same user and job as in the disable that worked above; the grant's removal is the
    // difference.
    EXPECT_EQ(ctl({"enable", mine}).exit, 1);
}
