// zarnexd_duetimes_bench [jobs] [rounds]: the next due time of `jobs` (100,000) jobs, each in a zone of its own
// (New York, Berlin, Sydney, Tokyo) with a holiday calendar that slides or skips, beside the same jobs in the
// process's zone without holidays, as every job was computed before zones and calendars. Both are timed in
// turns over `rounds` (7) rounds; the figures are the medians, the spread their lowest and highest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "server/schedule/Calendar.h"
#include "server/schedule/DueTimes.h"
#include "server/schedule/Schedule.h"

using namespace std::chrono;

namespace {

using Clock = steady_clock;

double secondsSince(Clock::time_point t0)
{
    return duration<double>(Clock::now() - t0).count();
}

// As the other server benches print: "figure  value unit | baseline  value unit | ratio".
void print(const char* figure, double value, const char* baselineName, double baseline, const char* unit)
{
    std::printf("%-44s %12.2f %-6s | %-40s %12.2f %-6s | ratio %.3f\n", figure, value, unit, baselineName, baseline,
                unit, baseline != 0 ? value / baseline : 0.0);
}

struct Job {
    schedule::Parsed plain; // no TIME_ZONE, no holiday flags
    schedule::Parsed zoned;
    schedule::TimePoint after;
};

// Ten public holidays a year, fixed and moving, from 2026 to 2036.
schedule::Calendar holidays()
{
    schedule::Calendar c;
    for (int y = 2026; y <= 2036; ++y) {
        const year yy{y};
        for (const auto md : {January / 1, May / 1, October / 3, December / 25, December / 26})
            c.add(sys_days{yy / md});
        c.add(sys_days{yy / April / Monday[1]});
        c.add(sys_days{yy / May / Monday[last]});
        c.add(sys_days{yy / September / Monday[1]});
        c.add(sys_days{yy / November / Thursday[4]});
        c.add(sys_days{yy / January / Monday[3]});
    }
    return c;
}

schedule::Properties scheduleOf(int i)
{
    char start[8];
    std::snprintf(start, sizeof start, "%02d:%02d", i % 24, (i * 7) % 60);
    schedule::Properties p{{"START_TIME", start}};
    switch (i % 5) {
    case 0:
        p["SCHEDULE_TYPE"] = "D";
        break;
    case 1:
        p["SCHEDULE_TYPE"] = "W";
        p["MONDAY"] = "Y";
        p["THURSDAY"] = "Y";
        break;
    case 2:
        p["SCHEDULE_TYPE"] = "M";
        p["MONTHLY_TYPE"] = "T";
        p["DAY_NUMBER"] = "First";
        p["DAY_NAME"] = "Weekday";
        break;
    case 3:
        p["SCHEDULE_TYPE"] = "M";
        p["MONTHLY_TYPE"] = "D";
        p["DAY_NUMBER"] = std::to_string(1 + i % 31);
        break;
    default:
        p["SCHEDULE_TYPE"] = "I";
        p["INTERVAL"] = std::to_string(5 + i % 55);
        p["END_TIME"] = "23:59";
        break;
    }
    return p;
}

std::vector<Job> makeJobs(int n)
{
    static const char* zones[] = {"America/New_York", "Europe/Berlin", "Australia/Sydney", "Asia/Tokyo"};
    const auto from = sys_days{year{2027} / January / 1};
    std::vector<Job> jobs(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        schedule::Properties p = scheduleOf(i);
        Job& j = jobs[static_cast<std::size_t>(i)];
        if (auto s = schedule::validate(p, j.plain); !s) {
            std::fprintf(stderr, "bad schedule: %s\n", s.error().message.c_str());
            std::exit(1);
        }
        p["TIME_ZONE"] = zones[i % 4];
        p[i % 4 == 3 ? "SKIP_HOLIDAY" : "SLIDE_HOLIDAY"] = "Y";
        if (auto s = schedule::validate(p, j.zoned); !s) {
            std::fprintf(stderr, "bad schedule: %s\n", s.error().message.c_str());
            std::exit(1);
        }
        // Spread over two years, so holidays and both changes of the clocks come up.
        j.after = from + minutes(static_cast<long>(i) * 10513 % (2 * 365 * 1440));
    }
    return jobs;
}

// Seconds for one pass over every job; `sink` keeps the results alive.
double pass(const std::vector<Job>& jobs, bool zoned, const schedule::Calendar& calendar, long long& sink)
{
    const schedule::Frame plain{schedule::Zone::local(), nullptr};
    const auto t0 = Clock::now();
    for (const Job& j : jobs) {
        const auto next =
            zoned ? schedule::nextDueTime(j.zoned, schedule::frameOf(j.zoned, plain.zone, &calendar), j.after)
                  : schedule::nextDueTime(j.plain, plain, j.after);
        sink += next ? duration_cast<seconds>(next->time_since_epoch()).count() % 1000 : 1;
    }
    return secondsSince(t0);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    // The process's zone, the baseline's: a zone with summer time, as most servers have.
    if (!std::getenv("TZ"))
        setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const schedule::Calendar calendar = holidays();
    const std::vector<Job> jobs = makeJobs(n);
    long long sink = 0;
    pass(jobs, false, calendar, sink); // warm both ways: zone tables, caches
    pass(jobs, true, calendar, sink);
    std::vector<double> plain, zoned;
    for (int r = 0; r < rounds; ++r) {
        plain.push_back(pass(jobs, false, calendar, sink));
        zoned.push_back(pass(jobs, true, calendar, sink));
    }
    std::printf("%d jobs, %d rounds in turns, process zone %s, %zu holidays (checksum %lld)\n", n, rounds,
                std::getenv("TZ"), calendar.size(), sink % 1000);
    print("next due time, own zones and holidays", median(zoned) * 1e3, "process zone, no holidays",
          median(plain) * 1e3, "ms");
    std::printf(
        "spread: own zones and holidays %.2f .. %.2f ms | process zone %.2f .. %.2f ms | goal: ratio <= 2\n",
        *std::min_element(zoned.begin(), zoned.end()) * 1e3, *std::max_element(zoned.begin(), zoned.end()) * 1e3,
        *std::min_element(plain.begin(), plain.end()) * 1e3, *std::max_element(plain.begin(), plain.end()) * 1e3);
    return 0;
}
