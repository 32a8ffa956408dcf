// zarnexd_pg_bench [jobs]: the job store on SQLite (synchronous=FULL) beside PostgreSQL (a local
// throw-away cluster with fsync on, one instance): job creates per second, one durable transaction each,
// from one thread and from 8; bulk creates; and the time of a job list once the store holds `jobs` jobs
// (100,000 by default). Prints each figure for both backends side by side, and PostgreSQL once more with the
// triggers that mark each job written for the other servers turned off ("untold").
//
// Then whole servers (Server, scheduler started, through Api::handle, no transport): job creates per second
// from 8 threads and the job list's time at `jobs` jobs, for one server on SQLite (the baseline), one on
// PostgreSQL, and three on one PostgreSQL database (the creates spread over the three, each hearing of the
// others' writes; the list asked of each in turn).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "server/store/Open.h"
#include "server/Server.h"
#include "server/store/Store.h"
#include "tests/server/PgCluster.h"
#include "tests/support/TempDir.h"

using namespace zarnexd;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kSingleCreates = 1000;
constexpr int kThreads = 8;
constexpr int kBatch = 1000;

struct Figures {
    double createsPerSecond = 0;
    double threadedCreatesPerSecond = 0;
    double bulkCreatesPerSecond = 0;
    double listNameMs = 0;
    double listColumnsMs = 0;
};

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

Properties job(int i)
{
    return {{"NAME", "job " + std::to_string(i)},
            {"COMMAND", "echo " + std::to_string(i)},
            {"FOLDER_NAME", "folder" + std::to_string(i % 50)},
            {"DESCRIPTION", "a job of the benchmark"}};
}

double medianMs(Store& store, const std::vector<std::string>& columns, std::size_t expected)
{
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        auto jobs = store.list(columns);
        ms.push_back(seconds(Clock::now() - t0) * 1000);
        if (jobs.size() != expected) {
            std::fprintf(stderr, "the list holds %zu jobs, not %zu\n", jobs.size(), expected);
            std::exit(1);
        }
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

Figures measure(const std::string& location, int total)
{
    Figures f;
    auto store = openStore(location);
    auto t0 = Clock::now();
    for (int i = 0; i < kSingleCreates; ++i)
        store->createJob(job(i));
    f.createsPerSecond = kSingleCreates / seconds(Clock::now() - t0);

    t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSingleCreates / kThreads; ++i)
                store->createJob(job(t * 1000000 + i));
        });
    for (auto& t : threads)
        t.join();
    f.threadedCreatesPerSecond = kSingleCreates / seconds(Clock::now() - t0);

    int have = 2 * kSingleCreates;
    t0 = Clock::now();
    while (have < total) {
        std::vector<Properties> batch;
        for (int i = 0; i < kBatch && have + i < total; ++i)
            batch.push_back(job(have + i));
        have += static_cast<int>(store->createJobs(batch).size());
    }
    f.bulkCreatesPerSecond = (total - 2 * kSingleCreates) / seconds(Clock::now() - t0);

    // Give the last jobs a run each, so the last-run columns have something to join.
    for (int i = 0; i < 1000; ++i)
        store->finishRun(store->startRun(i + 1, i, RunTrigger::Manual), i + 1, 0, RunStatus::Succeeded, "ok", 0);
    const auto n = static_cast<std::size_t>(total);
    f.listNameMs = medianMs(*store, {}, n);
    f.listColumnsMs = medianMs(*store, {"FOLDER_NAME", "DISABLED", "LAST_RUN_STATUS", "LAST_RUN_TIME"}, n);
    return f;
}
struct ServerFigures {
    double createsPerSecond = 0;
    double listMs = 0;
};

// `servers` servers on `location`; every data folder (the user file) under `dir`.
ServerFigures measureServers(const std::string& location, int servers, const std::string& dir, int total)
{
    std::vector<std::unique_ptr<Server>> all;
    std::vector<std::string> auth;
    for (int i = 0; i < servers; ++i) {
        ServerConfig config;
        config.store = location;
        config.usersFile = dir + "/users" + std::to_string(i);
        config.runTag = "pg-bench-" + std::to_string(i);
        all.push_back(std::make_unique<Server>(config));
        all.back()->startScheduler();
        auth.push_back("Bearer " + *all.back()->sessions().open("bench", Role::Operator));
    }
    ServerFigures f;
    std::atomic<int> failed{0};
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSingleCreates / kThreads; ++i) {
                const auto s = static_cast<std::size_t>((t + i) % servers);
                const std::string body = "{\"definition\": \"NAME = job " + std::to_string(t * 1000000 + i) +
                                         "\\nCOMMAND = true\\nFOLDER_NAME = f" + std::to_string(i % 50) + "\"}";
                if (all[s]->api().handle({"POST", "/api/v1/jobs", body, auth[s], "127.0.0.1"}).status != 200)
                    ++failed;
            }
        });
    for (auto& t : threads)
        t.join();
    f.createsPerSecond = kSingleCreates / seconds(Clock::now() - t0);
    if (failed) {
        std::fprintf(stderr, "%d creates failed\n", failed.load());
        std::exit(1);
    }
    for (int have = kSingleCreates; have < total;) {
        std::vector<Properties> batch;
        for (int i = 0; i < kBatch && have + i < total; ++i)
            batch.push_back(job(have + i));
        have += static_cast<int>(all[0]->store().createJobs(batch).size());
    }
    std::vector<double> ms;
    for (int i = 0; i < 6; ++i) {
        const auto s = static_cast<std::size_t>(i % servers);
        auto t1 = Clock::now();
        auto r =
            all[s]->api().handle({"GET", "/api/v1/jobs?columns=FOLDER_NAME,LAST_RUN_STATUS", "", auth[s], "127.0.0.1"});
        ms.push_back(seconds(Clock::now() - t1) * 1000);
        if (r.status != 200) {
            std::fprintf(stderr, "the list failed: %s\n", r.body.substr(0, 200).c_str());
            std::exit(1);
        }
    }
    std::sort(ms.begin(), ms.end());
    f.listMs = ms[ms.size() / 2];
    return f;
}
} // namespace

int main(int argc, char** argv)
{
    const int total = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (total < 2 * kSingleCreates) {
        std::fprintf(stderr, "usage: zarnexd_pg_bench [jobs, at least %d]\n", 2 * kSingleCreates);
        return 2;
    }
    testsupport::TempDir dir("zarnexd-store-bench");
    Figures sqlite = measure(dir.file("jobs.db"), total);
    zarnexd::test::PgCluster cluster(true);
    Figures pg = measure(cluster.createDatabase(), total);
    // The same with the triggers that mark each job written for the other servers turned off: what telling
    // them costs a writer.
    const std::string quiet = cluster.createDatabase();
    openStore(quiet).reset();
    {
        pqxx::connection c(quiet);
        pqxx::nontransaction(c).exec("ALTER TABLE jobs DISABLE TRIGGER jobs_stamp_insert, "
                                     "DISABLE TRIGGER jobs_stamp_update, DISABLE TRIGGER jobs_removed");
    }
    Figures untold = measure(quiet, total);

    std::printf("%-44s %12s %12s %14s\n", "", "SQLite", "PostgreSQL", "PG, untold");
    std::printf("%-44s %12.0f %12.0f %14.0f\n", "creates/s, one transaction each, 1 thread", sqlite.createsPerSecond,
                pg.createsPerSecond, untold.createsPerSecond);
    std::printf("%-44s %12.0f %12.0f %14.0f\n", "creates/s, one transaction each, 8 threads",
                sqlite.threadedCreatesPerSecond, pg.threadedCreatesPerSecond, untold.threadedCreatesPerSecond);
    std::printf("%-44s %12.0f %12.0f %14.0f\n", "creates/s, 1000 per transaction", sqlite.bulkCreatesPerSecond,
                pg.bulkCreatesPerSecond, untold.bulkCreatesPerSecond);
    std::printf("%-44s %12.1f %12.1f %14.1f\n", ("list of " + std::to_string(total) + " jobs, names only, ms").c_str(),
                sqlite.listNameMs, pg.listNameMs, untold.listNameMs);
    std::printf("%-44s %12.1f %12.1f %14.1f\n", ("list of " + std::to_string(total) + " jobs, 4 columns, ms").c_str(),
                sqlite.listColumnsMs, pg.listColumnsMs, untold.listColumnsMs);

    ServerFigures one = measureServers(dir.file("servers.db"), 1, dir.path(), total);
    ServerFigures pgOne = measureServers(cluster.createDatabase(), 1, dir.path(), total);
    ServerFigures pgThree = measureServers(cluster.createDatabase(), 3, dir.path(), total);
    std::printf("\n%-44s %12s %12s %12s\n", "whole servers, Api::handle, 8 threads", "SQLite, 1", "PG, 1", "PG, 3");
    std::printf("%-44s %12.0f %12.0f %12.0f\n", "creates/s (baseline: SQLite)", one.createsPerSecond,
                pgOne.createsPerSecond, pgThree.createsPerSecond);
    std::printf("%-44s %12.1f %12.1f %12.1f\n",
                ("job list of " + std::to_string(total) + " jobs, 2 columns, ms").c_str(), one.listMs, pgOne.listMs,
                pgThree.listMs);
    return 0;
}
