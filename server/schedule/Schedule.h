#pragma once
// Job schedules of zarnexd: what the schedule properties mean, when a job runs next, and the loop that
// starts jobs at their times. No Qt, no storage: the server hands in its jobs through Scheduler::Hooks.
// server/README.md ("Schedules") describes every property, the accepted values and the catch-up policy.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace schedule {

using TimePoint = std::chrono::system_clock::time_point;
using Properties = std::map<std::string, std::string>; // property name (upper case) -> value text

class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual TimePoint now() const = 0;
};

class SystemTime final : public TimeSource {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
};

// A clock that moves only when told to; safe to set from one thread while another reads it.
class TestTime final : public TimeSource {
public:
    explicit TestTime(TimePoint start = TimePoint{}) : t_(start.time_since_epoch().count()) {}
    TimePoint now() const override { return TimePoint(TimePoint::duration(t_.load())); }
    void set(TimePoint t) { t_.store(t.time_since_epoch().count()); }
    void advance(std::chrono::seconds d) { t_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count()); }

private:
    std::atomic<TimePoint::rep> t_;
};

// A clear error text for the first schedule value the server does not understand, or nullopt.
// Call it at create and at every property change, with the job's properties after the change.
// Properties that are not about scheduling are not looked at.
std::optional<std::string> validate(const Properties& job);

// The first start time strictly after `after`, in the server's local time zone, or nullopt when the job
// has none (manual job, DISABLED = Y, past END_DATE, a one-time job already past). SKIP = Y passes over
// one time, so this is also the value of NEXT_RUN_TIME. Properties that fail validate() give nullopt.
std::optional<TimePoint> nextRun(const Properties& job, TimePoint after);

// "YYYY-MM-DD HH:MM" in the server's local time zone (for NEXT_RUN_TIME).
std::string formatLocal(TimePoint t);

// True for the properties whose change moves a job's times (SCHEDULE_TYPE, START_TIME, DISABLED, ...).
bool isScheduleProperty(const std::string& name);

struct JobState {
    std::string id;
    Properties properties;
    std::optional<TimePoint> lastScheduled; // the last due time handled (started, skipped or passed over)
    bool running = false;                   // a run of this job is in progress
};

// Starts jobs at their times. All hooks are called on the thread that runs tick(): the scheduler's own
// thread after start(), the test's thread when a test calls tick() itself. runFinished() and wake() may
// be called from any thread; they never call a hook themselves.
class Scheduler {
public:
    struct Hooks {
        std::function<std::vector<JobState>()> jobs;                             // current jobs (one query)
        std::function<void(const std::string& id, TimePoint due)> start;         // start a run now, return at once
        std::function<void(const std::string& id, TimePoint due)> markScheduled; // persist lastScheduled = due
        std::function<void(const std::string& id)> disable;                      // set DISABLED = Y
        std::function<void(const std::string& id)> clearSkip;                    // set SKIP = N
    };

    // A due time later than this is a missed one (downtime): it runs once as a catch-up...
    static constexpr std::chrono::seconds lateAfter{60};
    // ...unless the job's next regular time comes within this window, which then stands for it.
    static constexpr std::chrono::seconds mergeWindow{300};

    Scheduler(const TimeSource& time, Hooks hooks);
    ~Scheduler(); // stops the thread
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    void tick();                                          // start every due job once; tests call it directly
    void runFinished(const std::string& id, bool failed); // a run ended: retries, DISABLE_ON_ERROR (next tick)

    void start(std::chrono::milliseconds poll = std::chrono::seconds(1)); // background thread: tick, then wait
    void stop();
    void wake(); // tick soon (a job was created or changed)

private:
    struct Finished {
        std::string id;
        bool failed;
        TimePoint at;
    };
    struct RetryState {
        int used = 0;
        std::optional<TimePoint> at;
    };
    struct Seen {
        std::string fingerprint;       // the schedule properties at the last tick
        std::optional<TimePoint> last; // lastScheduled as far as this scheduler knows
    };

    const TimeSource& time_;
    Hooks hooks_;

    std::mutex mutex_; // guards finished_ and the wake flag
    std::vector<Finished> finished_;
    bool woken_ = false;
    bool stopping_ = false;
    std::condition_variable cv_;
    std::thread thread_;

    std::mutex tickMutex_; // one tick at a time; guards the state below
    std::optional<TimePoint> lastTick_;
    std::map<std::string, Seen> seen_;
    std::map<std::string, RetryState> retries_;
};

} // namespace schedule
