// How soon a follower (RUN_AFTER) starts once its predecessor's end is stored, beside how soon a plain manual
// run starts once asked, in the same run: one server on SQLite, then one on PostgreSQL (a throw-away local
// cluster with fsync on). Each figure is the median of `rounds` (default 200), with its 25th and 75th
// percentiles as the spread.
#include <algorithm>
#include <map>
#include <mutex>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "server/core/Log.h"
#include "server/core/Time.h"
#include "tests/server/PgCluster.h"

using namespace zarnexd;

namespace {
struct Spread {
    double p25 = 0, median = 0, p75 = 0;
};
Spread spreadOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]; };
    return {at(0.25), at(0.5), at(0.75)};
}

// Wall-clock microseconds.
double nowUs()
{
    using namespace std::chrono;
    return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// When each job's latest run was recorded as started, to the microsecond.
struct Starts : RunObserver {
    std::mutex m;
    std::map<JobId, double> at;
    void runRecorded(const Properties&, const RunRecord& run) override
    {
        const double t = nowUs();
        std::lock_guard g(m);
        at[run.jobId] = t;
    }
    void runEnded(const Properties&, const RunRecord&) override {}
    double of(JobId job)
    {
        std::lock_guard g(m);
        return at[job];
    }
};

RunRecord newest(Store& store, JobId job)
{
    auto runs = store.runs(RunQuery{job, false, 1, 0});
    return runs.empty() ? RunRecord{} : runs.front();
}

void measure(const char* backend, ServerConfig config, int rounds)
{
    Server server(config);
    Starts starts;
    server.runner().addObserver(starts);
    server.startScheduler();
    Store& store = server.store();
    const JobId head = store.createJob({{"NAME", "head"}, {"COMMAND", "true"}});
    const JobId follower =
        store.createJob({{"NAME", "follower"}, {"COMMAND", "true"}, {"RUN_AFTER", std::to_string(head)}});
    const JobId manual = store.createJob({{"NAME", "manual"}, {"COMMAND", "true"}});
    server.flows().jobWritten(follower);
    std::vector<double> after, byHand;
    for (int i = 0; i < rounds; ++i) {
        const std::int64_t last = newest(store, follower).id;
        RunAnswer a = server.runner().runJob(head, true, RunTrigger::Continue);
        if (!a.status) {
            std::fprintf(stderr, "the head did not run: %s\n", a.error().c_str());
            return;
        }
        const RunRecord ended = *store.run(a.runId);
        RunRecord f;
        for (int wait = 0; wait < 5000 && ((f = newest(store, follower)).id == last || f.endedMs == 0); ++wait)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // The end's time is stored in whole ms, taken just before it is written: the figure is at most 1 ms high.
        after.push_back(starts.of(follower) / 1000.0 - static_cast<double>(ended.endedMs));

        const double asked = nowUs();
        server.runner().runJob(manual, true, RunTrigger::Manual);
        byHand.push_back((starts.of(manual) - asked) / 1000.0);
    }
    const Spread f = spreadOf(after), m = spreadOf(byHand);
    std::string figure = std::string(backend) + ": follower start after the end (median)";
    std::string base = std::string(backend) + ": manual start after the ask";
    bench::print(figure.c_str(), f.median, base.c_str(), m.median, "ms");
    std::printf("%-44s %5.2f .. %5.2f ms (p25 .. p75) | manual %5.2f .. %5.2f ms\n", "  spread", f.p25, f.p75,
                m.p25, m.p75);
    server.stop();
}
} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    log::configure(log::Format::Text, log::Level::Warning);
    {
        bench::Scratch dir;
        measure("SQLite", bench::config(dir), rounds);
    }
    {
        bench::Scratch dir;
        test::PgCluster cluster(true);
        auto c = bench::config(dir);
        c.store = cluster.createDatabase();
        measure("PostgreSQL", c, rounds);
    }
}
