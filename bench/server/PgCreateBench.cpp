// zarnexd_pgcreate_bench [seconds] [rounds]: job creates per second through the PostgreSQL store from 16
// threads, each create its own durable commit, beside pgbench (its own process, 16 clients) making
// one-INSERT transactions of the same values into a table of the jobs table's shape (its columns, defaults
// and indexes, without the triggers), on the same throw-away cluster (fsync on). Rounds of `seconds` (3)
// each, `rounds` (5) of each in turns; prints the medians, their spread, and the median of the rounds' ratios.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "server/store/Open.h"
#include "server/store/Store.h"
#include "tests/server/PgCluster.h"
#include "tests/support/TempDir.h"

using namespace zarnexd;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kClients = 16;

// The store's creates from kClients threads for `seconds`: creates per second.
double storeRound(Store& store, double seconds)
{
    std::atomic<long> made{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int t = 0; t < kClients; ++t)
        threads.emplace_back([&, t] {
            for (long i = t; !stop.load(std::memory_order_relaxed); i += kClients) {
                store.createJob({{"NAME", "job " + std::to_string(i)},
                                 {"COMMAND", "echo " + std::to_string(i)},
                                 {"FOLDER_NAME", "folder" + std::to_string(i % 50)},
                                 {"DESCRIPTION", "a job of the benchmark"}});
                made.fetch_add(1, std::memory_order_relaxed);
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads)
        t.join();
    return static_cast<double>(made.load()) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// pgbench's transactions per second (without its connections' start) for one round, or 0 on failure.
double pgbenchRound(const std::string& url, const std::string& script, double seconds)
{
    const std::string out = script + ".out";
    const std::string cmd = "pgbench -n -M extended -c " + std::to_string(kClients) + " -j " +
                            std::to_string(kClients) + " -T " + std::to_string(static_cast<int>(seconds)) + " -f " +
                            script + " '" + url + "' > " + out + " 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "pgbench failed; see %s\n", out.c_str());
        return 0;
    }
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("tps = ", 0) == 0 && line.find("without initial") != std::string::npos)
            return std::stod(line.substr(6));
    return 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    testsupport::TempDir dir("zarnexd-pgcreate-bench");
    zarnexd::test::PgCluster cluster(true);
    const std::string url = cluster.createDatabase();
    auto store = openStore(url);
    {
        pqxx::connection c(url);
        pqxx::nontransaction(c).exec("CREATE TABLE shape (LIKE jobs INCLUDING ALL)");
    }
    const std::string script = dir.file("insert.sql");
    std::ofstream(script) << "\\set n random(1, 1000000000)\n"
                             "INSERT INTO shape (changed_xid, \"NAME\", \"COMMAND\", \"FOLDER_NAME\", \"DESCRIPTION\") "
                             "VALUES (pg_current_xact_id(), 'job ' || :n, 'echo ' || :n, 'folder' || (:n % 50), "
                             "'a job of the benchmark') RETURNING id;\n";
    storeRound(*store, 1); // warm both up
    pgbenchRound(url, script, 1);
    std::vector<double> ours, theirs, ratios;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(storeRound(*store, seconds));
        theirs.push_back(pgbenchRound(url, script, seconds));
        ratios.push_back(theirs.back() > 0 ? ours.back() / theirs.back() : 0);
        std::printf("round %d: store %.0f /s, pgbench %.0f tps, ratio %.3f\n", r + 1, ours.back(), theirs.back(),
                    ratios.back());
    }
    auto spread = [](const std::vector<double>& v) {
        return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
    };
    std::printf("PostgreSQL creates, %d clients, %d rounds of %.0f s in turns (goal: ratio >= 0.8)\n", kClients, rounds,
                seconds);
    std::printf("%-44s %12.0f /s (spread %.0f) | %-30s %12.0f tps (spread %.0f) | ratio %.3f, median of the "
                "rounds' ratios %.3f\n",
                "store creates, each its own commit", median(ours), spread(ours), "pgbench one-INSERT transactions",
                median(theirs), spread(theirs), median(ours) / median(theirs), median(ratios));
    return 0;
}
