// zarnexd_grant_bench [seconds] [rounds]: what the check of a job's folder costs an authenticated read,
// through Api::handle (no transport): GET /jobs/{id} per second with 8 threads by a user with a role of
// their own (no folder is read: the baseline) and by a user whose right on the job comes from a grant on its
// folder, among 50 grants (the folder is read and matched on every call). The two alternate round by round
// in the same run; each prints its median and the lowest and highest round.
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

using namespace zarnexd;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kThreads = 8;
constexpr int kGrants = 50;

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

struct Spread {
    double median, low, high;
};
Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}
} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const auto span = std::chrono::milliseconds(seconds * 1000);
    std::string dir = (std::filesystem::temp_directory_path() / "zarnexd-grant-bench-XXXXXX").string();
    dir = ::mkdtemp(dir.data());
    std::vector<double> plain, granted;
    {
        ServerConfig config;
        config.store = dir + "/jobs.db";
        config.usersFile = dir + "/users";
        config.runTag = "grant-bench";
        Server server(config);
        JobId id = server.store().createJob({{"NAME", "Nightly backup"}, {"FOLDER_NAME", "Finance/Payroll"}});
        for (int i = 0; i < kGrants - 1; ++i)
            server.store().grantTable().putGrant(
                {"user" + std::to_string(i), "Team" + std::to_string(i) + "/*", Role::Operator});
        server.store().grantTable().putGrant({"fay", "Finance/*", Role::Viewer});
        const std::string target = "/api/v1/jobs/" + std::to_string(id);
        const std::string viewer = "Bearer " + *server.sessions().open("vic", Role::Viewer);
        const std::string fay = "Bearer " + *server.sessions().open("fay", Role::None);
        rate(server.api(), target, viewer, span / 4); // warm up
        for (int r = 0; r < rounds; ++r) {
            plain.push_back(rate(server.api(), target, viewer, span));
            granted.push_back(rate(server.api(), target, fay, span));
        }
    }
    std::filesystem::remove_all(dir);
    const Spread a = spread(plain), b = spread(granted);
    std::printf("%d threads, %d rounds of %d s each, GetJob through Api::handle\n", kThreads, rounds, seconds);
    std::printf("%-28s %10.0f calls/s (%.0f..%.0f) (baseline)\n", "own role, no folder read", a.median, a.low, a.high);
    std::printf("%-28s %10.0f calls/s (%.0f..%.0f) (%.1f%% more time per call)\n", "through a grant, 50 grants",
                b.median, b.low, b.high, b.median > 0 ? 100.0 * (a.median / b.median - 1.0) : 0.0);
    return 0;
}
