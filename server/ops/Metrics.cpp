/*
 * Counts the server's events and writes the totals as Prometheus text. The registry holds families
 * by name and their series by rendered labels. The Metrics constructor makes the run, scheduler
 * and login families in advance, which fixes their help text and buckets; the event methods then
 * look the same names up and update atomics. httpRequest() takes a shorter way, through pointers
 * each thread remembers, which works because the registry neither removes nor moves a series.
 * render() sets the gauges from the values it is handed, renders the registry and appends what the
 * added sources return.
 */
#include "server/ops/Metrics.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace zarnexd {
namespace metrics {
namespace {
// Infinity and NaN are handled first because to_chars would write "inf" and "nan", while the text
// format spells them "+Inf", "-Inf" and "NaN".
std::string number(double v)
{
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    if (std::isnan(v))
        return "NaN";
    // The shortest text that reads back the same: "0.1", "30", "3600".
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return std::string(buf, end);
}

// Label values stand between quotes and need theirs escaped; help text is not quoted, so render()
// passes false for it.
void appendEscaped(std::string& out, std::string_view v, bool quotes)
{
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && quotes)
            out += "\\\"";
        else
            out += c;
    }
}

// Takes an int because Kind is private to Registry. The numbers follow the order of its
// enumerators, so a new or moved kind must be matched here.
std::string_view typeName(int kind)
{
    return kind == 0 ? "counter" : kind == 1 ? "gauge" : "histogram";
}

// name{labels,extra} value
void line(std::string& out, std::string_view name, std::string_view labels, std::string_view extra,
          const std::string& value)
{
    out += name;
    // Braces appear only when something goes between them: labels a="x" with extra le="5" give
    // {a="x",le="5"}.
    if (!labels.empty() || !extra.empty()) {
        out += '{';
        out += labels;
        if (!labels.empty() && !extra.empty())
            out += ',';
        out += extra;
        out += '}';
    }
    out += ' ';
    out += value;
    out += '\n';
}
} // namespace

// One counter more than there are bounds, the last for values above them all; make_unique starts
// them at zero. The bounds are sorted because observe() does a binary search.
Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1))
{
    std::sort(bounds_.begin(), bounds_.end());
}

void Histogram::observe(double v)
{
    // Finds the first bound not below v, so a value equal to a bound counts in that bound's
    // bucket, as "le" asks. With kRunBuckets a run of 30 s lands in index 5 and one of 31 s in
    // index 6; above 14400 s the index is 11, the extra counter.
    std::size_t i = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
}

// The returned reference outlives the lock: map nodes stay in place when others are inserted, and
// nothing erases them. Label order is part of the key, so callers must pass the same labels in the
// same order to reach the same series.
Registry::Series& Registry::series(Kind kind, std::string_view name, std::string_view help,
                                   const std::vector<double>* bounds, Labels labels)
{
    // The key is built in a buffer of the thread's own, so a series seen before costs no allocation.
    thread_local std::string key;
    key.clear();
    for (const auto& [k, v] : labels) {
        if (!key.empty())
            key += ',';
        key += k;
        key += "=\"";
        appendEscaped(key, v, true);
        key += '"';
    }
    {
        std::shared_lock g(mutex_);
        if (auto fam = families_.find(name); fam != families_.end())
            if (auto it = fam->second.series.find(key); it != fam->second.series.end())
                return it->second;
    }
    // Both lookups are repeated under the exclusive lock, since another thread may have made the
    // family or the series between the two locks.
    std::unique_lock g(mutex_);
    auto fam = families_.find(name);
    if (fam == families_.end())
        fam = families_
                  .emplace(std::string(name),
                           Family{kind, std::string(help), bounds ? *bounds : std::vector<double>{}, {}})
                  .first;
    Family& f = fam->second;
    auto it = f.series.find(key);
    if (it == f.series.end()) {
        Series s;
        s.labels = key;
        // Only the pointer for the family's kind is set, and that kind is the first one asked for.
        // counter(), gauge() and histogram() dereference theirs unchecked, so a name must be used
        // with one kind throughout.
        if (f.kind == Kind::Counter)
            s.counter = std::make_unique<Counter>();
        else if (f.kind == Kind::Gauge)
            s.gauge = std::make_unique<Gauge>();
        else
            s.histogram = std::make_unique<Histogram>(f.bounds);
        it = f.series.emplace(key, std::move(s)).first;
    }
    return it->second;
}

Counter& Registry::counter(std::string_view name, std::string_view help, Labels labels)
{
    auto& s = series(Kind::Counter, name, help, nullptr, labels);
    return *s.counter;
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, Labels labels)
{
    auto& s = series(Kind::Gauge, name, help, nullptr, labels);
    return *s.gauge;
}

Histogram& Registry::histogram(std::string_view name, std::string_view help, const std::vector<double>& bounds,
                               Labels labels)
{
    auto& s = series(Kind::Histogram, name, help, &bounds, labels);
    return *s.histogram;
}

std::string Registry::render() const
{
    // The shared lock keeps the maps still; the values are atomics and may go on changing while
    // they are read.
    std::shared_lock g(mutex_);
    std::string out;
    for (const auto& [name, f] : families_) {
        out += "# HELP " + name + " ";
        appendEscaped(out, f.help, false);
        out += "\n# TYPE " + name + " ";
        out += typeName(static_cast<int>(f.kind));
        out += '\n';
        for (const auto& [key, s] : f.series) {
            if (s.counter) {
                line(out, name, key, {}, std::to_string(s.counter->value()));
            } else if (s.gauge) {
                line(out, name, key, {}, number(s.gauge->value()));
            } else {
                const Histogram& h = *s.histogram;
                // Buckets are stored separately but written as running totals: counts of 2, 0 and
                // 3 come out as 2, 2 and 5, the last under le="+Inf".
                std::uint64_t cumulative = 0;
                for (std::size_t i = 0; i <= h.bounds().size(); ++i) {
                    cumulative += h.bucket(i);
                    std::string le = "le=\"" + (i < h.bounds().size() ? number(h.bounds()[i]) : "+Inf") + "\"";
                    line(out, name + "_bucket", key, le, std::to_string(cumulative));
                }
                line(out, name + "_sum", key, {}, number(h.sum()));
                // The count is the +Inf bucket, so a scrape between updates cannot show them disagree.
                line(out, name + "_count", key, {}, std::to_string(cumulative));
            }
        }
    }
    return out;
}

} // namespace metrics

namespace {
// Upper bounds in seconds. The +Inf bucket is not listed, as Histogram adds its counter itself.
const std::vector<double> kRunBuckets = {0.1, 0.5, 1, 5, 10, 30, 60, 300, 900, 3600, 14400};
const std::vector<double> kHttpBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10, 30};
const std::vector<double> kLagBuckets = {0.1, 0.25, 0.5, 1, 2, 5, 10, 30, 60, 300, 3600};

std::string_view triggerName(Trigger t)
{
    return t == Trigger::Manual ? "manual" : "schedule";
}

// A run status as a label value: the store's name with "_" for its blank ("timed_out").
std::string statusName(RunStatus s)
{
    std::string name = toString(s);
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

// Returns the literal from the list and not the caller's text, so the result does not point into
// the request. The match is exact: "get" counts as "other".
std::string_view methodLabel(std::string_view m)
{
    for (std::string_view known : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"})
        if (m == known)
            return known;
    return "other";
}

std::atomic<std::uint64_t> nextId{1}; // of a Metrics, for the series each thread has found

double secondsSinceEpoch()
{
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}
} // namespace

// The event methods pass an empty help text, which works because the names are registered here
// first with theirs. A family added there needs its entry here too.
Metrics::Metrics() : id_(nextId.fetch_add(1, std::memory_order_relaxed)), startTime_(secondsSinceEpoch())
{
    // Families a scrape should show from the start, before their first event.
    for (Trigger t : {Trigger::Manual, Trigger::Schedule}) {
        registry_.counter("zarnexd_runs_started_total", "Job runs started, by what started them.",
                          {{"trigger", triggerName(t)}});
        for (RunStatus s : {RunStatus::Succeeded, RunStatus::Failed, RunStatus::TimedOut, RunStatus::Interrupted})
            registry_.counter("zarnexd_runs_finished_total", "Job runs ended, by what started them and how they ended.",
                              {{"trigger", triggerName(t)}, {"status", statusName(s)}});
        registry_.histogram("zarnexd_run_duration_seconds", "How long job runs took, from start to end.", kRunBuckets,
                            {{"trigger", triggerName(t)}});
    }
    registry_.histogram("zarnexd_scheduler_lag_seconds", "Time from a scheduled run's due time to its start.",
                        kLagBuckets);
    for (std::string_view fate : {"started", "late", "caught-up", "missed", "skipped"})
        registry_.counter("zarnexd_due_times_total", "Due times of scheduled jobs, by what became of them.",
                          {{"fate", fate}});
    for (std::string_view reason : {"password", "throttled"})
        registry_.counter("zarnexd_login_failures_total", "Refused logins: a wrong name or password, or throttled.",
                          {{"reason", reason}});
}

namespace {
// A continued run counts as manual; a trigger not named here counts as the schedule's.
Trigger triggerOf(RunTrigger t)
{
    return t == RunTrigger::Manual || t == RunTrigger::Continue ? Trigger::Manual : Trigger::Schedule;
}
} // namespace

void Metrics::runRecorded(const Properties&, const RunRecord& run)
{
    registry_.counter("zarnexd_runs_started_total", {}, {{"trigger", triggerName(triggerOf(run.trigger))}}).inc();
}

void Metrics::runEnded(const Properties&, const RunRecord& run)
{
    const std::string_view trigger = triggerName(triggerOf(run.trigger));
    registry_.counter("zarnexd_runs_finished_total", {}, {{"trigger", trigger}, {"status", statusName(run.status)}})
        .inc();
    // A clock set back during a run can put its end before its start; the duration then counts as
    // 0, so the sum cannot shrink.
    const double secs = static_cast<double>(std::max<std::int64_t>(0, run.endedMs - run.startedMs)) / 1000.0;
    registry_.histogram("zarnexd_run_duration_seconds", {}, kRunBuckets, {{"trigger", trigger}}).observe(secs);
}

void Metrics::scheduleLag(double seconds)
{
    registry_.histogram("zarnexd_scheduler_lag_seconds", {}, kLagBuckets).observe(std::max(0.0, seconds));
}

void Metrics::dueTime(std::string_view fate)
{
    registry_.counter("zarnexd_due_times_total", {}, {{"fate", fate}}).inc();
}

void Metrics::httpRequest(std::string_view method, std::string_view route, int status, double seconds)
{
    // The two series of a method, route and status, found once per thread: a request then costs a lookup in
    // a table of the thread's own, with no lock and no label text. The server's id is part of the key, and
    // never reused, so a thread that served another Metrics before finds none of its series.
    struct Series {
        metrics::Counter* requests;
        metrics::Histogram* duration;
    };
    thread_local std::unordered_map<std::string, Series> known;
    thread_local std::string key;
    char code[16];
    auto codeEnd = std::to_chars(code, code + sizeof code, status).ptr;
    const std::string_view codeText(code, static_cast<std::size_t>(codeEnd - code));
    const std::string_view methodText = methodLabel(method);
    // The key is the raw bytes of id_, then for example "GET 200 /api/v1/jobs/{id}". The id has a
    // fixed length and the route stands last, so two different combinations cannot give the same
    // key.
    key.clear();
    key.append(reinterpret_cast<const char*>(&id_), sizeof id_);
    key += methodText;
    key += ' ';
    key += codeText;
    key += ' ';
    key += route;
    auto it = known.find(key);
    if (it == known.end()) {
        // Bounds the memory of each thread's table. Clearing drops only the remembered pointers;
        // the series and their counts stay in the registry and are found there again.
        if (known.size() >= 1024)
            known.clear();
        // The duration is kept by route alone, so requests that differ in method or status share
        // one histogram.
        Series s{&registry_.counter("zarnexd_http_requests_total",
                                    "HTTP requests answered, by method, route and status.",
                                    {{"method", methodText}, {"route", route}, {"status", codeText}}),
                 &registry_.histogram("zarnexd_http_request_duration_seconds",
                                      "Time to answer an HTTP request, by route.", kHttpBuckets, {{"route", route}})};
        it = known.emplace(key, s).first;
    }
    it->second.requests->inc();
    it->second.duration->observe(seconds);
}

void Metrics::loginFailed(std::string_view reason)
{
    registry_.counter("zarnexd_login_failures_total", {}, {{"reason", reason}}).inc();
}

// The gauges are made by the first call and overwritten by later ones. They must be set before
// registry_.render(), or this scrape would show the previous values.
std::string Metrics::render(const Now& now)
{
    registry_.gauge("zarnexd_runs_running", "Job runs in progress.").set(now.runsRunning);
    registry_.gauge("zarnexd_background_tasks", "Runs and async commands the runner is carrying out.")
        .set(now.background);
    registry_.gauge("zarnexd_sessions", "Open login sessions.").set(static_cast<double>(now.sessions));
    registry_.gauge("zarnexd_start_time_seconds", "When the server started, in seconds since the epoch.")
        .set(startTime_);
    std::string out = registry_.render();
    // A source's text is appended as it is, so it must bring its own HELP and TYPE lines, end with
    // a line feed and not reuse a family name of the registry.
    for (const auto& source : sources_)
        out += source();
    return out;
}

} // namespace zarnexd
