#pragma once
// Several real zarnexd on one PostgreSQL database: each instance a process of the binary with a data folder
// of its own (its user file and lock) and `--store URL`, started on a free port and killed at will.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "PgCluster.h"
#include "TestSupport.h"

extern char** environ;

namespace zarnexd::test {

using json = nlohmann::json;
inline constexpr const char* kZarnexd = ZARNEXD_BINARY;

// Runs the binary to its end with `input` on standard input; the exit status and stdout+stderr.
inline std::pair<int, std::string> runZarnexd(const std::vector<std::string>& args, const std::string& input = {})
{
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
        return {-1, "no pipe"};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> argv{const_cast<char*>(kZarnexd)};
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, kZarnexd, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0)
        return {-1, "cannot start zarnexd"};
    [[maybe_unused]] auto n = ::write(in[1], input.data(), input.size());
    ::close(in[1]);
    std::string text;
    char buf[4096];
    ssize_t r;
    while ((r = ::read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(r));
    ::close(out[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, text};
}

// Live (non-zombie) processes whose command line is exactly `cmdline` (its arguments each ended by NUL).
inline int countCommand(const std::string& cmdline)
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmd = zarnexd::readProcFile(e.path() / "cmdline");
        std::string stat = zarnexd::readProcFile(e.path() / "stat");
        auto rp = stat.rfind(')');
        if (cmd == cmdline && rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] != 'Z')
            ++n;
    }
    return n;
}

// One zarnexd on the shared store; user "ann" (password "pw-ann") in its own data folder.
class Instance {
public:
    Instance(const std::string& data, std::vector<std::string> storeArgs)
        : data_(data), storeArgs_(std::move(storeArgs))
    {
        auto [rc, text] = runZarnexd({"user", "add", "ann", "--data", data_}, "pw-ann\n");
        EXPECT_EQ(rc, 0) << text;
        start();
    }
    ~Instance() { kill9(); }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    void start()
    {
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> args{kZarnexd, "--data", data_, "--port", "0", "--allow-root-jobs"};
        args.insert(args.end(), storeArgs_.begin(), storeArgs_.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, kZarnexd, &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        std::string line;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char c[256];
            ssize_t n = ::read(out[0], c, sizeof c);
            if (n <= 0)
                break;
            line.append(c, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        auto colon = line.rfind(':');
        std::lock_guard g(mutex_);
        pid_ = pid;
        ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
        port_ = std::stoi(line.substr(colon + 1));
    }
    void kill9()
    {
        std::lock_guard g(mutex_);
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        port_ = 0;
    }
    // 0 while the instance is down.
    int port()
    {
        std::lock_guard g(mutex_);
        return port_;
    }

private:
    std::string data_;
    std::vector<std::string> storeArgs_;
    std::mutex mutex_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A login on one instance, and the calls the tests make.
struct Client {
    httplib::Client cli;
    httplib::Headers auth;
    explicit Client(int port) : cli("127.0.0.1", port)
    {
        cli.set_tcp_nodelay(true);
        cli.set_connection_timeout(5, 0);
        cli.set_read_timeout(30, 0);
        auto r = cli.Post("/api/v1/sessions", json{{"user", "ann"}, {"password", "pw-ann"}}.dump(), "application/json");
        if (r && r->status == 200)
            auth = {{"Authorization", "Bearer " + json::parse(r->body).value("token", "")}};
    }
    bool loggedIn() const { return !auth.empty(); }
    static json answer(const httplib::Result& r)
    {
        if (!r)
            return json{{"code", 0}};
        auto j = json::parse(r->body, nullptr, false);
        return j.is_discarded() ? json{{"code", 0}} : j;
    }
    json post(const std::string& path, const json& body)
    {
        return answer(cli.Post(path, auth, body.dump(), "application/json"));
    }
    json get(const std::string& path) { return answer(cli.Get(path, auth)); }
    json put(const std::string& path, const json& body)
    {
        return answer(cli.Put(path, auth, body.dump(), "application/json"));
    }
    json del(const std::string& path) { return answer(cli.Delete(path, auth)); }
};

// Three instances on a fresh database of the test program's cluster.
struct ClusterFixture : ::testing::Test {
    TempDir dir;
    std::string url = PgCluster::shared().createDatabase();
    std::vector<std::unique_ptr<Instance>> instances;

    void startInstances(int n = 3)
    {
        for (int i = static_cast<int>(instances.size()), end = i + n; i < end; ++i)
            instances.push_back(std::make_unique<Instance>(dir.file("data" + std::to_string(i)),
                                                           std::vector<std::string>{"--store", url}));
    }
    // A statement on the shared database; answers the rows.
    pqxx::result sql(const std::string& statement)
    {
        pqxx::connection c(url);
        pqxx::nontransaction w(c);
        return w.exec(statement);
    }
};

} // namespace zarnexd::test
