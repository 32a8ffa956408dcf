#pragma once
// What the server has been doing, in the Prometheus text format (version 0.0.4), for GET /metrics.
//
// metrics::Registry is a small hand-made registry: counters, gauges and histograms with fixed buckets, each
// a family by name with one series per set of label values. Updates are atomic and take no lock once a
// series exists; a series is made (and allocated) the first time its labels are seen. Metrics holds the
// server's own families and knows what each event counts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/run/RunObserver.h"
#include "server/store/Store.h"

namespace zarnexd {
namespace metrics {

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

class Counter {
public:
    void inc(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> v_{0};
};

class Gauge {
public:
    void set(double v) { v_.store(v, std::memory_order_relaxed); }
    double value() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> v_{0};
};

class Histogram {
public:
    explicit Histogram(const std::vector<double>& bounds);
    void observe(double v);
    const std::vector<double>& bounds() const { return bounds_; }
    // Per bucket (not cumulative), the last one above every bound.
    std::uint64_t bucket(std::size_t i) const { return counts_[i].load(std::memory_order_relaxed); }
    std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
    double sum() const { return sum_.load(std::memory_order_relaxed); }

private:
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
    std::atomic<std::uint64_t> count_{0};
    std::atomic<double> sum_{0};
};

class Registry {
public:
    // The series of a family with these label values, made on first use. A name keeps the kind, help
    // and buckets it was first given.
    Counter& counter(std::string_view name, std::string_view help, Labels labels = {});
    Gauge& gauge(std::string_view name, std::string_view help, Labels labels = {});
    Histogram& histogram(std::string_view name, std::string_view help, const std::vector<double>& bounds,
                         Labels labels = {});

    // Every family, sorted by name, its series by labels.
    std::string render() const;

private:
    enum class Kind { Counter, Gauge, Histogram };
    struct Series {
        std::string labels; // rendered: a="x",b="y"
        std::unique_ptr<Counter> counter;
        std::unique_ptr<Gauge> gauge;
        std::unique_ptr<Histogram> histogram;
    };
    struct Family {
        Kind kind;
        std::string help;
        std::vector<double> bounds;
        std::map<std::string, Series, std::less<>> series;
    };
    Series& series(Kind kind, std::string_view name, std::string_view help, const std::vector<double>* bounds,
                   Labels labels);

    mutable std::shared_mutex mutex_; // shared: finding a series; exclusive: making one, and rendering
    std::map<std::string, Family, std::less<>> families_;
};

} // namespace metrics

// How a run came to be started, as the metrics tell it: by an operator, or by the schedule (at its time or
// making up for one it missed).
enum class Trigger { Manual, Schedule };

// Heard of every job run's start and end (a run observer the composition root registers): counts the runs
// by what started them and how they ended, and their durations.
class Metrics : public RunObserver {
public:
    Metrics();

    void runRecorded(const Properties& job, const RunRecord& run) override;
    void runEnded(const Properties& job, const RunRecord& run) override;

    // The time from a scheduled run's due time to its start.
    void scheduleLag(double seconds);
    // A due time's fate as the ledger records it ("started", "late", "caught-up", "missed", "skipped").
    void dueTime(std::string_view fate);
    // `route` is the matched pattern ("/api/v1/jobs/{id}") or "other"; methods outside the usual ones
    // count as "other", so a client cannot make series without end.
    void httpRequest(std::string_view method, std::string_view route, int status, double seconds);
    void loginFailed(std::string_view reason); // "password" or "throttled"

    // The values read at each scrape.
    struct Now {
        int runsRunning = 0;
        int background = 0; // runs and async commands
        std::size_t sessions = 0;
    };
    std::string render(const Now& now);

    metrics::Registry& registry() { return registry_; }
    // More families, rendered after the registry's at every scrape (the per-job series); added before the
    // first scrape.
    void addSource(std::function<std::string()> source) { sources_.push_back(std::move(source)); }

private:
    metrics::Registry registry_;
    std::vector<std::function<std::string()>> sources_;
    std::uint64_t id_; // this one's, among every Metrics made in the process
    double startTime_;
};

} // namespace zarnexd
