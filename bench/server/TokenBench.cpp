// zarnexd_token_bench [seconds]: the cost of an API token against a login session, through Api::handle (no
// transport): authenticated property reads per second with 8 threads, first with a session (the baseline),
// then with an API token (a store lookup of its hash on every call), from the same run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/Server.h"
#include "server/core/Time.h"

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
} // namespace

int main(int argc, char** argv)
{
    int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    auto span = std::chrono::milliseconds(seconds * 1000);
    std::string dir = (std::filesystem::temp_directory_path() / "zarnexd-token-bench-XXXXXX").string();
    dir = ::mkdtemp(dir.data());
    double session = 0, token = 0;
    {
        ServerConfig config;
        config.store = dir + "/jobs.db";
        config.usersFile = dir + "/users";
        config.runTag = "token-bench";
        Server server(config);
        JobId id = server.store().createJob({{"NAME", "Nightly backup"}});
        const std::string target = "/api/v1/jobs/" + std::to_string(id) + "/properties/NAME";
        session = rate(server.api(), target, "Bearer " + *server.sessions().open("bench", Role::Operator), span);
        auto secret = server.tokens().create("bench", Role::Operator, 0, "bench", nowMs());
        token = rate(server.api(), target, "Bearer " + *secret, span);
    }
    std::filesystem::remove_all(dir);
    std::printf("%d threads, %d s each, GetJobProperty through Api::handle\n", kThreads, seconds);
    std::printf("%-22s %10.0f calls/s (baseline)\n", "login session", session);
    std::printf("%-22s %10.0f calls/s (%.0f%% of the session rate)\n", "API token", token,
                session > 0 ? 100.0 * token / session : 0.0);
    return 0;
}
