// zarnexd_session_bench [seconds]: what a login session costs per call when the sessions live in a shared
// PostgreSQL store, through Api::handle (no transport): authenticated property reads per second with 8
// threads. Baselines from the same run: a session in memory (a server on SQLite), and on the same
// PostgreSQL server an API token, which reads its row on every call as a shared session does.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "server/Server.h"
#include "server/core/Time.h"
#include "tests/server/PgCluster.h"
#include "tests/support/TempDir.h"

using namespace zarnexd;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kThreads = 8;

double rate(Api& api, const std::string& target, const std::string& auth, std::chrono::milliseconds span)
{
    std::atomic<long> calls{0}, errors{0};
    std::vector<std::thread> threads;
    auto end = Clock::now() + span;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            while (Clock::now() < end) {
                if (api.handle({"GET", target, "", auth, "127.0.0.1"}).status != 200)
                    ++errors;
                ++calls;
            }
        });
    for (auto& t : threads)
        t.join();
    if (errors)
        std::fprintf(stderr, "%ld calls failed\n", errors.load());
    return static_cast<double>(calls) / std::chrono::duration<double>(span).count();
}

struct Figures {
    double session = 0;
    double token = 0;
};

Figures measure(const std::string& store, const std::string& dir, std::chrono::milliseconds span)
{
    ServerConfig config;
    config.store = store;
    config.usersFile = dir + "/users";
    config.runTag = "session-bench";
    Server server(config);
    JobId id = server.store().createJob({{"NAME", "Nightly backup"}});
    const std::string target = "/api/v1/jobs/" + std::to_string(id) + "/properties/NAME";
    Figures f;
    f.session = rate(server.api(), target, "Bearer " + *server.sessions().open("bench", Role::Operator), span);
    auto secret = server.tokens().create("bench", Role::Operator, 0, "bench", nowMs());
    f.token = rate(server.api(), target, "Bearer " + *secret, span);
    return f;
}
} // namespace

int main(int argc, char** argv)
{
    int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    auto span = std::chrono::milliseconds(seconds * 1000);
    testsupport::TempDir dir("zarnexd-session-bench");
    zarnexd::test::PgCluster cluster(true);
    const Figures sqlite = measure(dir.path() + "/jobs.db", dir.path(), span);
    const Figures pg = measure(cluster.createDatabase(), dir.path(), span);
    auto percent = [](double a, double b) { return b > 0 ? 100.0 * a / b : 0.0; };
    std::printf("%d threads, %d s each, GetJobProperty through Api::handle\n", kThreads, seconds);
    std::printf("%-34s %10.0f calls/s (baseline)\n", "SQLite: session in memory", sqlite.session);
    std::printf("%-34s %10.0f calls/s (%.0f%% of the in-memory session)\n", "PostgreSQL: session in the store",
                pg.session, percent(pg.session, sqlite.session));
    std::printf("%-34s %10.0f calls/s (baseline on PostgreSQL; the session is %.0f%% of it)\n", "PostgreSQL: API token",
                pg.token, percent(pg.session, pg.token));
    return 0;
}
