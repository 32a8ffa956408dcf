// zarnexd_spawn_bench [runs] [api|shell|supervised|reused]: runs of a `true` job per second through the API (16
// clients, each waiting for its run's end), against bare `sh -c true` spawns and bare supervisor + shell spawns from 16
// threads, in rounds taken in turns.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchSupport.h"
#include "protocol/Protocol.h"

using namespace zarnexd;

extern char** environ;

namespace {
constexpr int kClients = 16;

// Runs `one` `total` times from kClients threads; answers the rate per second.
double rate(int total, const std::function<bool()>& one)
{
    std::atomic<int> next{0}, failed{0};
    auto t0 = bench::Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&] {
            while (next++ < total)
                if (!one())
                    ++failed;
        });
    for (auto& t : threads)
        t.join();
    double r = total / bench::secondsSince(t0);
    if (failed)
        std::printf("%d of %d failed\n", failed.load(), total);
    return r;
}

bool bareShell()
{
    char sh[] = "/bin/sh", c[] = "-c", cmd[] = "true";
    char* argv[] = {sh, c, cmd, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0)
        return false;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A supervisor of this thread's own taking order after order, as a pooled one does, without the API and store.
bool reusedSupervisor()
{
    thread_local Child child;
    if (!child.valid() || !child.idle()) {
        SpawnRequest idle;
        idle.idle = true;
        auto spawned = Child::spawn(idle);
        if (!spawned)
            return false;
        child = std::move(*spawned);
    }
    child.order({"true", "", "bench-bare", true});
    if (!child.go())
        return false;
    return child.wait(std::nullopt).exitCode == 0;
}

bool bareSupervised()
{
    SpawnRequest req{"true", "", "bench-bare", true};
    auto child = Child::spawn(req);
    if (!child)
        return false;
    auto o = child->wait(std::nullopt);
    return o.exitCode == 0;
}
} // namespace

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4000;
    // "api", "shell", "supervised" or "reused": only that one loop, for a profiler or runs in turns with
    // another build.
    const std::string only = argc > 2 ? argv[2] : "";
    setSupervisorPath(ZARNEXD_SUPERVISE);

    bench::Scratch dir;
    Server server(bench::config(dir));
    std::string auth = "Bearer " + *server.sessions().open("bench", Role::Operator);
    JobId id = server.store().createJob({{"NAME", "t"}, {"COMMAND", "true"}, {"ASYNC", "Y"}});
    std::string target = "/api/v1/jobs/" + std::to_string(id) + "/run";
    auto api = [&] {
        auto r = server.api().handle({"POST", target, R"({"wait":true})", auth, "127.0.0.1"});
        bool ok = r.status == 200 && nlohmann::json::parse(r.body).value("code", 0) == protocol::kSuccess;
        static std::atomic<bool> told{false};
        if (!ok && !told.exchange(true))
            std::printf("first failure: %s\n", r.body.c_str());
        return ok;
    };
    if (!only.empty()) {
        const std::function<bool()> loop = only == "api"          ? std::function<bool()>(api)
                                           : only == "shell"      ? std::function<bool()>(bareShell)
                                           : only == "supervised" ? std::function<bool()>(bareSupervised)
                                           : only == "reused"     ? std::function<bool()>(reusedSupervisor)
                                                                  : std::function<bool()>();
        if (!loop) {
            std::fprintf(stderr, "unknown loop \"%s\": api, shell, supervised or reused\n", only.c_str());
            return 2;
        }
        std::printf("runs of %s: %.0f /s\n", only.c_str(), rate(runs, loop));
        return 0;
    }
    // In rounds taken in turns, so that a burst of load elsewhere on the machine weighs on one pair of rounds
    // only; each figure is the median of its rounds, and the ratio also the median of the rounds' ratios.
    constexpr int kRounds = 5;
    const int perRound = std::max(1, runs / kRounds);
    std::vector<double> shell, supervised, reused, through, ratios;
    for (int round = 0; round < kRounds; ++round) {
        shell.push_back(rate(perRound, bareShell));
        supervised.push_back(rate(perRound, bareSupervised));
        reused.push_back(rate(perRound, reusedSupervisor));
        through.push_back(rate(perRound, api));
        ratios.push_back(through.back() / shell.back());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("%d runs of `true` in %d rounds of each, %d clients (goal: >= 85%% of the bare spawn rate)\n",
                perRound * kRounds, kRounds, kClients);
    std::printf("  rounds, runs/s through the API / bare sh:");
    for (int r = 0; r < kRounds; ++r)
        std::printf(" %.0f/%.0f", through[static_cast<std::size_t>(r)], shell[static_cast<std::size_t>(r)]);
    std::printf("\n");
    bench::print("runs through the API (runs/s)", median(through), "bare sh -c true spawns", median(shell), "/s");
    std::printf("  median of the rounds' ratios: %.3f\n", median(ratios));
    bench::print("runs through the API (runs/s)", median(through), "bare supervisor + sh spawns", median(supervised),
                 "/s");
    bench::print("bare supervisor + sh spawns (runs/s)", median(supervised), "bare sh -c true spawns", median(shell),
                 "/s");
    bench::print("reused supervisor + sh, no API (runs/s)", median(reused), "bare sh -c true spawns", median(shell),
                 "/s");
    return 0;
}
