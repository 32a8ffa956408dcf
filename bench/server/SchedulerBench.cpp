// zarnexd_scheduler_bench [jobs]: the scheduler's cost while idle with `jobs` (100,000) scheduled jobs beside
// the same number of unscheduled ones, and how late the last of 1,000 jobs due at the same minute starts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "server/store/sqlite/SqliteStore.h"
#include "server/schedule/Schedule.h"

using namespace zarnexd;
using namespace std::chrono_literals;

namespace {
// The system clock moved by a fixed offset, so a minute comes when the bench wants it.
class ShiftedTime final : public schedule::TimeSource {
public:
    explicit ShiftedTime(std::chrono::system_clock::duration d) : d_(d) {}
    schedule::TimePoint now() const override { return std::chrono::system_clock::now() + d_; }

private:
    std::chrono::system_clock::duration d_;
};

std::string hhmm(schedule::TimePoint t)
{
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
    return buf;
}

// Share of one core the idle server uses over `span`, its scheduler running, after a settling second.
double idleShare(int jobs, bool scheduled, std::chrono::seconds span)
{
    bench::Scratch dir;
    {
        SqliteStore fill(dir.file("jobs.db"));
        // Twelve hours away: nothing falls due while measuring.
        std::string start = hhmm(std::chrono::system_clock::now() + 12h);
        std::vector<Properties> batch;
        for (int i = 0; i < jobs; ++i) {
            Properties p{{"NAME", bench::numbered("job ", i)}, {"COMMAND", "true"}};
            if (scheduled) {
                p["SCHEDULE_TYPE"] = "D";
                p["START_TIME"] = start;
            }
            batch.push_back(std::move(p));
        }
        fill.createJobs(batch);
    }
    Server server(bench::config(dir));
    server.startScheduler();
    std::this_thread::sleep_for(2s); // the first tick looks at every job once
    double c0 = bench::cpuSeconds();
    auto t0 = bench::Clock::now();
    std::this_thread::sleep_for(span);
    return (bench::cpuSeconds() - c0) / bench::secondsSince(t0) * 100.0;
}

// Milliseconds from the minute to the last recorded start of `jobs` jobs all due at it.
double lastStartAfterTheMinute(int jobs)
{
    using namespace std::chrono;
    bench::Scratch dir;
    // The shifted clock reaches its next full minute three seconds from now.
    auto real = system_clock::now();
    auto minute = ceil<minutes>(real + 60s);
    ShiftedTime clock(minute - (real + 3s));
    auto dueReal = real + 3s;
    Server server(bench::config(dir, &clock));
    std::vector<JobId> ids;
    {
        std::vector<Properties> batch;
        for (int i = 0; i < jobs; ++i)
            batch.push_back({{"NAME", bench::numbered("due ", i)},
                             {"COMMAND", "true"},
                             {"SCHEDULE_TYPE", "D"},
                             {"START_TIME", hhmm(minute)}});
        ids = server.store().createJobs(batch);
        for (JobId id : ids)
            server.scheduling().jobChanged(id);
    }
    server.startScheduler();
    std::this_thread::sleep_until(dueReal + 2s);
    std::int64_t last = 0;
    int seen = 0;
    for (auto until = bench::Clock::now() + 30s; bench::Clock::now() < until;) {
        seen = 0;
        last = 0;
        for (JobId id : ids) {
            auto r = server.store().runs(id, 1);
            if (!r.empty()) {
                ++seen;
                last = std::max(last, r[0].startedMs);
            }
        }
        if (seen == jobs)
            break;
        std::this_thread::sleep_for(100ms);
    }
    if (seen != jobs)
        std::printf("only %d of %d jobs started\n", seen, jobs);
    return static_cast<double>(last - duration_cast<milliseconds>(dueReal.time_since_epoch()).count());
}
} // namespace

int main(int argc, char** argv)
{
    int jobs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
    auto span = std::chrono::seconds(5);
    double unscheduled = idleShare(jobs, false, span);
    double scheduled = idleShare(jobs, true, span);
    std::printf("idle server, %d jobs beside the scheduler (goal: <= 1%% of a core scheduled)\n", jobs);
    bench::print("idle, scheduled jobs (% of a core)", scheduled, "same number unscheduled", unscheduled, "%");
    double late = lastStartAfterTheMinute(1000);
    bench::print("1,000 due at one minute: last start after it", late, "goal", 500, "ms");
    return 0;
}
