// zarnexctl as a script uses it: the real program against a real zarnexd, its output, errors and exit codes.
#include <fcntl.h>
#include <poll.h>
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

#include "tests/e2e/ServerProcess.h"
#include "tests/support/TempDir.h"

extern char** environ;

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Ran {
    int exit = -1;
    std::string out, err;
};

// zarnexctl running with pipes on all three standard streams.
class Ctl {
public:
    Ctl(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& input)
    {
        int in[2], out[2], err[2];
        if (pipe(in) || pipe(out) || pipe(err))
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        for (int fd : {in[1], out[0], err[0]})
            posix_spawn_file_actions_addclose(&fa, fd);
        std::vector<std::string> argv = {ZARNEXCTL_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a, e;
        for (auto& s : argv)
            a.push_back(s.data());
        a.push_back(nullptr);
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
        close(in[0]);
        close(out[1]);
        close(err[1]);
        [[maybe_unused]] auto n = write(in[1], input.data(), input.size());
        close(in[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Ctl() { finish(); }

    // Reads until `text` is in the output (true) or the program's output ends (false); at most 20 s.
    bool waitFor(const std::string& text)
    {
        for (int i = 0; i < 200; ++i) {
            if (ran_.out.find(text) != std::string::npos)
                return true;
            if (!pump(100))
                return ran_.out.find(text) != std::string::npos;
        }
        return false;
    }
    const Ran& finish()
    {
        if (pid_ > 0) {
            for (int i = 0; i < 600 && pump(100);)
                ++i;
            int status = 0;
            waitpid(pid_, &status, 0);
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
        pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (poll(p, 2, ms) <= 0)
            return true;
        bool open = false;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i ? ran_.err : ran_.out).append(buf, static_cast<std::size_t>(n));
                open = true;
            }
        }
        pollfd again[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        poll(again, 2, 0);
        bool ended = (again[0].revents & POLLHUP) && !(again[0].revents & POLLIN) && (again[1].revents & POLLHUP) &&
                     !(again[1].revents & POLLIN);
        return open || !ended;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    Ran ran_;
};

struct ZarnexctlTest : ::testing::Test {
    testsupport::TempDir home{"zarnexctl-home"};
    e2e::ServerProcess server{ZARNEXD_BINARY};
    std::string url;

    void SetUp() override
    {
        ASSERT_TRUE(server.addUser("ann", "ann-pw", "operator"));
        ASSERT_TRUE(server.addUser("vic", "vic-pw", "viewer"));
        ASSERT_TRUE(server.start());
        url = "http://127.0.0.1:" + std::to_string(server.port());
        Ran r = ctl({"--server", url, "login", "--user", "ann", "--password-stdin"}, {}, "ann-pw\n");
        ASSERT_EQ(r.exit, 0) << r.err;
    }
    std::vector<std::string> env(const std::vector<std::string>& more = {}) const
    {
        std::vector<std::string> e = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/config"};
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
    Ran ctl(const std::vector<std::string>& args, const std::vector<std::string>& more = {},
            const std::string& input = {})
    {
        Ctl c(args, env(more), input);
        return c.finish();
    }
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
        json j = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out;
        return j;
    }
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
        if (e.path().filename().string().find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream f(e.path() / "cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::ifstream st(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
        auto rp = stat.rfind(')');
        bool zombie = rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z';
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
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ctl({"jobs"}).exit, 0);
    std::ifstream saved(file);
    const std::string session = json::parse(saved).value("token", "");
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(ctl({"logout"}).exit, 0);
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
    Ran away = ctl({"jobs"}, {"ZARNEX_SERVER=http://127.0.0.1:1", "ZARNEX_TOKEN=zxt_x"});
    EXPECT_EQ(away.exit, 3) << away.err;
    EXPECT_NE(away.err.find("cannot connect"), std::string::npos);
}

TEST_F(ZarnexctlTest, FollowShowsOutputBeforeTheRunEndsAndExitsWithTheJobsCode)
{
    std::string id = created("NAME = slow\r\nCOMMAND = echo first; sleep 2; echo second; exit 7");
    Ctl follow({"run", id, "--follow"}, env(), "");
    ASSERT_TRUE(follow.waitFor("first\n"));
    json runs = jsonOf({"runs", id, "--json"});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["status"], "running"); // the line came while the run went on
    const Ran& r = follow.finish();
    EXPECT_EQ(r.out, "first\nsecond\n");
    EXPECT_EQ(r.exit, 7) << r.err;

    Ran wait = ctl({"run", id, "--wait"});
    EXPECT_EQ(wait.out, "first\nsecond\n");
    EXPECT_EQ(wait.exit, 7);
    json after = jsonOf({"runs", id, "--json"});
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0]["exit_code"], 7);
    EXPECT_EQ(after[0]["trigger"], "manual");
    Ran out = ctl({"output", after[1]["id"]});
    EXPECT_EQ(out.out, "first\nsecond\n");
}

TEST_F(ZarnexctlTest, CancelEndsASleepingJobAndEveryProcessItStarted)
{
    const std::string marker = "sleep 6" + std::to_string(::getpid() % 1000);
    std::string id = created("NAME = long\r\nCOMMAND = " + marker + " & setsid " + marker + " & " + marker);
    Ran started = ctl({"run", id});
    ASSERT_EQ(started.exit, 0) << started.err;
    std::string run = started.out.substr(0, started.out.find('\n'));
    for (int i = 0; i < 200 && processesRunning(marker) < 3; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(processesRunning(marker), 3);
    Ran cancel = ctl({"cancel", run});
    EXPECT_EQ(cancel.exit, 0) << cancel.err;
    EXPECT_EQ(processesRunning(marker), 0);
    EXPECT_EQ(jsonOf({"runs", id, "--json"})[0]["status"], "cancelled");
    EXPECT_EQ(ctl({"cancel", run}).exit, 1);
}

TEST_F(ZarnexctlTest, TokensServeScriptsUntilRevokedOrExpiredAndAViewerTokenOnlyReads)
{
    const std::string op = token("deploy", "operator");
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

    Ran v = ctl({"token", "add", "watch"}, asOp);
    ASSERT_EQ(v.exit, 0) << v.err;
    const std::vector<std::string> asViewer = {"ZARNEX_SERVER=" + url,
                                               "ZARNEX_TOKEN=" + v.out.substr(0, v.out.find('\n'))};
    EXPECT_EQ(ctl({"show", id}, asViewer).exit, 0);
    std::string run = ctl({"run", id}, asOp).out;
    run = run.substr(0, run.find('\n'));
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"cancel", run}, {"create", "-"}, {"exec", "true"}, {"run", id}}) {
        Ran r = ctl(args, asViewer, "NAME = y");
        EXPECT_EQ(r.exit, 1) << args[0];
        EXPECT_NE(r.err.find("viewer"), std::string::npos) << args[0] << ": " << r.err;
    }

    json list = jsonOf({"token", "list", "--json"}, asOp);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.dump().find(op.substr(4)), std::string::npos);
    EXPECT_EQ(ctl({"token", "revoke", "watch"}, asOp).exit, 0);
    Ran revoked = ctl({"jobs"}, asViewer);
    EXPECT_EQ(revoked.exit, 1);
    EXPECT_NE(revoked.err.find("revoked or expired"), std::string::npos) << revoked.err;

    Ran brief = ctl({"token", "add", "brief", "--expires", "1s"}, asOp);
    ASSERT_EQ(brief.exit, 0) << brief.err;
    const std::vector<std::string> asBrief = {"ZARNEX_SERVER=" + url,
                                              "ZARNEX_TOKEN=" + brief.out.substr(0, brief.out.find('\n'))};
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(ctl({"jobs"}, asBrief).exit, 1);
}

TEST_F(ZarnexctlTest, ExportAndImportGiveEqualJobsAndUpdateMatchesByFolderAndName)
{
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
    std::ifstream f(out.path() + "/Ops/Backup.job", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, ctl({"export", before["Backup"]["id"]}).out);
    EXPECT_EQ(text, "[Variables]\r\nNAME = Backup\r\nFOLDER_NAME = Ops\r\nCOMMAND = tar c /etc\r\n"
                    "SCHEDULE_TYPE = D\r\nSTART_TIME = 02:00\r\n");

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
        EXPECT_NE(j["id"], before[name]["id"]);
        json props = jsonOf({"show", j["id"], "--json"})["properties"];
        for (auto derived : {"LAST_RUN_STATUS", "LAST_RUN_TIME", "NEXT_RUN_TIME"})
            props.erase(derived), shown[name].erase(derived);
        EXPECT_EQ(props, shown[name]) << name;
    }
    EXPECT_EQ(shown["Report"]["DESCRIPTION"], "disk = full?");

    std::ofstream(out.path() + "/Ops/Backup.job", std::ios::binary | std::ios::trunc)
        << "[Variables]\r\nNAME = Backup\r\nFOLDER_NAME = Ops\r\nCOMMAND = tar c /srv\r\n";
    Ran updated = ctl({"import", "--update", out.path() + "/Ops/Backup.job"});
    ASSERT_EQ(updated.exit, 0) << updated.err;
    const std::string backupId = after["Backup"]["id"];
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
    Ran failing = ctl({"exec", "echo oops; exit 4"});
    EXPECT_EQ(failing.exit, 1);
    EXPECT_EQ(failing.out, "oops\n");
    Ran async = ctl({"exec", "echo later", "--async"});
    ASSERT_EQ(async.exit, 0) << async.err;
    std::string run = async.out.substr(0, async.out.find('\n'));
    Ran out;
    for (int i = 0; i < 100 && out.out != "later\n"; ++i) {
        std::this_thread::sleep_for(20ms);
        out = ctl({"output", run});
    }
    EXPECT_EQ(out.out, "later\n");
    json commands = jsonOf({"runs", "--commands", "--json"});
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["command"], "echo later");
    Ran script = ctl({"script", "-"}, {}, "LogWrite(\"from quor\")\n");
    EXPECT_EQ(script.exit, 0) << script.err;
    EXPECT_NE(script.out.find("from quor"), std::string::npos) << script.out;
    Ran get = ctl({"get", "999", "NAME"});
    EXPECT_EQ(get.exit, 1);
    EXPECT_NE(get.err.find("no job"), std::string::npos);
}
