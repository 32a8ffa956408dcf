// Fuzzes the schedule functions: validate(), nextRun() and the scheduler's tick over one job.
//
// Input: lines NAME=VALUE. Most become the job's properties; these few set the scene instead:
//   AT=SECONDS    an instant (seconds since 1970, may be negative) to ask nextRun() after and to tick at;
//                 several lines give several instants; none gives a set of near and far ones
//   LAST=SECONDS  the last due time the store holds for the job (lastScheduled)
//   TZ=TEXT       the server's zone: a digit picks one of the zones below, anything else is used as is
//   RUNNING=Y     a run of the job is in progress
//   FAIL=Y        each run the scheduler starts fails at once (retries, DISABLE_ON_ERROR)
#include "server/schedule/Schedule.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono;
using schedule::Properties;
using schedule::TimePoint;

// Zones whose clocks never go back by more than they went forward: wall times become instants in order,
// so the scheduler's catch-up can be checked against a walk with nextRun().
constexpr const char* kZones[] = {
    "UTC0",
    "CET-1CEST,M3.5.0,M10.5.0/3",           // Berlin
    "EST5EDT,M3.2.0,M11.1.0",               // New York
    "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", // Lord Howe: half an hour
    "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",     // changes at 22:00 and 23:00 the day before
};

constexpr std::time_t kFirst = ceil<seconds>(TimePoint::min()).time_since_epoch().count();
constexpr std::time_t kLast = floor<seconds>(TimePoint::max()).time_since_epoch().count();

std::optional<TimePoint> instant(std::string_view s)
{
    bool negative = !s.empty() && s[0] == '-';
    if (negative)
        s.remove_prefix(1);
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t n = std::stoll(std::string(s));
    n = std::clamp<std::int64_t>(negative ? -n : n, kFirst, kLast);
    return TimePoint(seconds(n));
}

struct Input {
    Properties job;
    std::vector<TimePoint> times;
    std::optional<TimePoint> last;
    std::string zone = kZones[1];
    bool ordered = true; // the zone is one of kZones
    bool running = false;
    bool fail = false;
};

Input read(std::string_view text)
{
    Input in;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string name(line.substr(0, eq));
        const std::string_view v = line.substr(eq + 1);
        if (name == "AT") {
            if (const auto t = instant(v); t && in.times.size() < 8)
                in.times.push_back(*t);
        } else if (name == "LAST") {
            in.last = instant(v);
        } else if (name == "TZ") {
            in.ordered = v.size() == 1 && v[0] >= '0' && v[0] < '0' + static_cast<int>(std::size(kZones));
            in.zone = in.ordered ? kZones[v[0] - '0'] : std::string(v.substr(0, 64));
        } else if (name == "RUNNING") {
            in.running = v == "Y";
        } else if (name == "FAIL") {
            in.fail = v == "Y";
        } else {
            in.job[name] = std::string(v);
        }
    }
    if (in.times.empty())
        in.times = {sys_days{2026y / 1 / 5} + hours(8), sys_days{2026y / 3 / 29} + minutes(30),
                    sys_days{2199y / 12 / 31} + hours(12), sys_days{2262y / 4 / 11}, TimePoint::max()};
    std::sort(in.times.begin(), in.times.end());
    return in;
}

// b - a in whole seconds; a difference of two far TimePoints would overflow.
seconds gap(TimePoint a, TimePoint b)
{
    return floor<seconds>(b).time_since_epoch() - floor<seconds>(a).time_since_epoch();
}

// The latest start in (base, now] found by stepping forward with nextRun(), or nullopt when there is
// none; `unknown` when the walk is too long to make here.
struct Walk {
    std::optional<TimePoint> latest;
    bool unknown = false;
};

Walk walkForward(const Properties& job, TimePoint base, TimePoint now)
{
    Walk w;
    TimePoint at = base;
    for (int i = 0; i < 400; ++i) {
        const auto next = schedule::nextRun(job, at);
        if (!next || *next > now)
            return w;
        w.latest = next;
        at = *next;
    }
    w.unknown = true;
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in = read(std::string_view(reinterpret_cast<const char*>(data), size));
    setenv("TZ", in.zone.c_str(), 1);
    tzset();

    const bool valid = schedule::validate(in.job).ok();
    for (const TimePoint t : in.times) {
        auto next = schedule::nextRun(in.job, t);
        if (!valid && next)
            __builtin_trap(); // a schedule not understood has no time
        for (int i = 0; next && i < 4; ++i) {
            if (*next <= t)
                __builtin_trap(); // the next start is strictly later
            schedule::formatLocal(*next);
            const auto after = schedule::nextRun(in.job, *next);
            if (after && *after <= *next)
                __builtin_trap();
            next = after;
        }
    }

    // The scheduler over the job, ticking at each instant in turn. Every hook records.
    schedule::TestTime clock(in.times.front());
    std::vector<TimePoint> marks;
    std::vector<TimePoint> starts;
    bool running = in.running;
    schedule::Scheduler* self = nullptr;
    schedule::Scheduler::Hooks hooks;
    hooks.jobs = [&] { return std::vector<schedule::JobState>{{"1", in.job, in.last, running}}; };
    hooks.start = [&](const std::string& id, TimePoint due) {
        if (id != "1" || due > clock.now())
            __builtin_trap(); // nothing starts before its time
        starts.push_back(due);
        if (in.fail)
            self->runFinished(id, true);
    };
    hooks.markScheduled = [&](const std::string& id, TimePoint due) {
        if (id != "1" || (!marks.empty() && due <= marks.back()))
            __builtin_trap(); // a due time is handled once, in order
        marks.push_back(due);
        in.last = due;
    };
    hooks.disable = [&](const std::string&) { in.job["DISABLED"] = "Y"; };
    hooks.clearSkip = [&](const std::string&) { in.job["SKIP"] = "N"; };
    schedule::Scheduler scheduler(clock, hooks);
    self = &scheduler;

    // The first tick sees a stored job: what it marks is the latest start since LAST, which stepping
    // forward with nextRun() must find too. Without LAST it counts from now and marks just that.
    Properties plain = in.job;
    plain.erase("SKIP");
    const bool disabled = in.job.count("DISABLED") && in.job.at("DISABLED").find('Y') != std::string::npos;
    const std::optional<TimePoint> stored = in.last;
    scheduler.tick();
    if (!valid && !starts.empty())
        __builtin_trap();
    if (valid && !disabled && stored && in.ordered) {
        const Walk w = walkForward(plain, *stored, in.times.front());
        const std::optional<TimePoint> marked = marks.empty() ? std::nullopt : std::optional(marks.front());
        if (!w.unknown && marked != w.latest)
            __builtin_trap();
    }

    for (std::size_t i = 1; i < in.times.size(); ++i) {
        for (const seconds step : {seconds(0), seconds(61), seconds(3600), seconds(86400)}) {
            const TimePoint t = in.times[i - 1] + std::min(step, gap(in.times[i - 1], in.times[i]));
            clock.set(t);
            scheduler.tick();
        }
        running = !running && in.running;
        clock.set(in.times[i]);
        scheduler.tick();
    }
    return 0;
}
