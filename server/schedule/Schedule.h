#pragma once
// Job schedules of zarnexd: what the schedule properties mean, when a job runs next, and the loop that
// starts jobs at their times. No Qt, no storage: the server hands in its jobs through Scheduler::Hooks.
// server/README.md ("Schedules") describes every property, the accepted values and the catch-up policy.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/core/Result.h"
#include "server/schedule/Zone.h"

namespace schedule {

class Calendar;
struct Calendars;
struct Frame;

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

// A job's schedule as validate() reads it; a caller that validated a job hands it on to Scheduler::newJob.
struct Parsed {
    static constexpr int kLast = 5;       // dayNumber: DAY_NUMBER "Last" in a monthly "T" schedule
    static constexpr int kAnyDay = 7;     // dayName: DAY_NAME "Day"
    static constexpr int kWorkDay = 8;    // dayName: DAY_NAME "Weekday"
    static constexpr int kWeekendDay = 9; // dayName: DAY_NAME "Weekend"

    char type = 0; // 0: manual only
    int startMinute = -1;
    int endMinute = -1;
    std::optional<std::chrono::sys_days> startDate;
    std::optional<std::chrono::sys_days> endDate;
    char monthlyType = 0;
    int dayNumber = 0; // 1..31 for "D", 1..4 or "Last" for "T"
    int dayName = -1;  // 0..6 (Sunday first), or any day, a weekday, a weekend day
    std::array<bool, 7> weekdays{};
    int interval = 0;
    bool disabled = false;
    bool skip = false;
    int retries = 1;       // NUMBER_OF_RETRIES
    int retryInterval = 1; // RETRY_INTERVAL, minutes
    bool skipHoliday = false;
    bool slideHoliday = false;
    std::optional<Zone> zone; // TIME_ZONE; empty: the caller's default zone
    std::string calendar;     // CALENDAR; empty: the calendar named default
};

// Refuses (kInvalidValue, with a clear text) the first schedule value the server does not understand.
// Call it at create and at every property change, with the job's properties after the change.
// Properties that are not about scheduling are not looked at.
zarnexd::Status validate(const Properties& job);
// The same, and on success the schedule it read in `out`.
zarnexd::Status validate(const Properties& job, Parsed& out);

// The first start time strictly after `after`, in the job's TIME_ZONE or the server's local one, or nullopt when the
// job has none (manual job, DISABLED = Y, past END_DATE, a one-time job already past). SKIP = Y passes over one time,
// so this is also the value of NEXT_RUN_TIME. Properties that fail validate() give nullopt.
std::optional<TimePoint> nextRun(const Properties& job, TimePoint after);
// The same for a job whose empty TIME_ZONE means `defaultZone` and whose holidays are `holidays` (nullptr:
// none); the one above is this with the process's zone and no holidays.
std::optional<TimePoint> nextRun(const Properties& job, TimePoint after, const Zone& defaultZone,
                                 const Calendar* holidays);

// The same among a server's calendars: its default zone, and the calendar the job names.
std::optional<TimePoint> nextRun(const Properties& job, TimePoint after, const Calendars& calendars);

// "YYYY-MM-DD HH:MM" in the server's local time zone (for NEXT_RUN_TIME).
std::string formatLocal(TimePoint t);

// True for the properties whose change moves a job's times (SCHEDULE_TYPE, START_TIME, DISABLED, ...).
bool isScheduleProperty(const std::string& name);

// Every property the scheduler reads: the schedule, SKIP, ASYNC, the retry and error settings and the values
// validate() checks. A job's other properties may be left out of a JobState.
const std::vector<std::string>& schedulerPropertyNames();
bool isSchedulerProperty(std::string_view name);

// The scheduler's properties of a job, read once and shared by every job that has the same ones: many jobs
// with one schedule hold one copy (Scheduler::shape).
struct Shape {
    Properties properties;
    std::string fingerprint; // the schedule properties' values
    bool understood = false; // validate() accepts the properties
    Parsed parsed;           // what it read, when it did
    bool async = false;      // ASYNC = Y
};
using ShapePtr = std::shared_ptr<const Shape>;

struct JobState {
    std::string id;
    Properties properties;
    std::optional<TimePoint> lastScheduled; // the last due time handled (started, skipped or passed over)
    bool running = false;                   // a run of this job is in progress
    ShapePtr shape = {};                    // when set, the job's properties, and `properties` is not read
};

// Starts jobs at their times. All hooks are called on the thread that runs tick(): the scheduler's own
// thread after start(), the test's thread when a test calls tick() itself. runFinished(), wake(), set() and
// remove() may be called from any thread; they never call a hook themselves.
//
// The jobs come in one of two ways. With the `jobs` hook, every tick asks for all of them and looks at each.
// Without it, the caller tells of each job once (set) and of every change (set, remove); a tick then looks
// only at the jobs told of since the last tick, those with an ended run, and those whose next time has
// come, which it keeps ordered by that time. An idle tick costs nothing however many jobs there are.
class Scheduler {
public:
    using Mark = std::pair<std::string, TimePoint>;
    // A due time a tick passed over, and why.
    struct Passed {
        std::string id;
        TimePoint due;
        const char* fate;   // "missed" (no scheduler ran at its time) or "skipped"
        std::string detail; // for operators: "SKIP = Y", "a run was still going (ASYNC = N)", a holiday's note
    };
    struct Hooks {
        std::function<std::vector<JobState>()> jobs;                             // all jobs (one query), or empty
        std::function<void(const std::string& id, TimePoint due)> start;         // start a run now, return at once
        std::function<void(const std::string& id, TimePoint due)> markScheduled; // persist lastScheduled = due
        std::function<void(const std::string& id)> disable;                      // set DISABLED = Y
        std::function<void(const std::string& id)> clearSkip;                    // set SKIP = N
        // Optional. Whether a run of the job is in progress, asked when it is due; without it JobState::running.
        std::function<bool(const std::string& id)> running = {};
        // Optional. Persists a tick's marks together, in place of markScheduled; called before that tick's
        // first start, so no start is ever made without its mark stored.
        std::function<void(const std::vector<Mark>& marks)> markMany = {};
        // Optional. The due times a tick passed over, called once per tick (when there were any) before its
        // first start.
        std::function<void(const std::vector<Passed>& passed)> passedOver = {};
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

    // Without the `jobs` hook: a job new or changed (its lastScheduled, when given, is taken as the stored
    // mark), and a job gone. Both take effect at the next tick; neither wakes the scheduler.
    void set(JobState job);
    void remove(const std::string& id);
    // A job not told of before: as set(), and the thread is woken only when the job may be due before the
    // tick it would make anyway (its next due job's time or the poll's end), since that tick takes it too.
    // newJob() works out when it may first be due, without a lock, so a caller that must add it under a
    // lock of its own does not hold that lock for it.
    struct NewJob {
        JobState job;
        std::optional<TimePoint> due; // the first time it may be due
        bool known = false;           // false: not known (no tick yet), so it wakes the thread
    };
    NewJob newJob(JobState job) const;
    // The same for a job whose properties validate() accepted, giving `schedule`.
    NewJob newJob(JobState job, const Parsed& schedule) const;
    void add(NewJob job);
    void add(JobState job) { add(newJob(std::move(job))); }
    // The default zone and the holiday calendars every job's times are computed in (at first the process's
    // zone and no calendars). The next tick looks at every job again.
    void setCalendars(std::shared_ptr<const Calendars> calendars);

    // A job as a start-up's load gives it: taken at once, not queued, so only before the first tick and
    // with no tick under way. That tick looks at every job loaded.
    void load(JobState job);
    // The shared copy of a job's properties `props` (the scheduler's own view of them); safe from any thread.
    ShapePtr shape(Properties props);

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
    // A time or none, in the room of one time (TimePoint::min(), never a job's time, is none).
    class OptTime {
    public:
        OptTime() = default;
        OptTime(std::optional<TimePoint> t) : rep_(t ? t->time_since_epoch().count() : kNone) {}
        explicit operator bool() const { return rep_ != kNone; }
        TimePoint operator*() const { return TimePoint(TimePoint::duration(rep_)); }
        std::optional<TimePoint> get() const { return *this ? std::optional(**this) : std::nullopt; }
        bool operator==(const OptTime&) const = default;

    private:
        static constexpr TimePoint::rep kNone = TimePoint::min().time_since_epoch().count();
        TimePoint::rep rep_ = kNone;
    };
    // A job as the scheduler keeps it, in a few words: its properties are shared with every job that has
    // the same.
    struct Entry {
        ShapePtr shape;
        ShapePtr seenShape;    // the properties at the last look; none before the first (not seen yet)
        OptTime lastScheduled; // the stored mark, as told
        OptTime last;          // lastScheduled as far as this scheduler knows
        OptTime key;           // when it needs the next look; its place in due_
    };
    // due_'s order: by time, then by the job's place.
    struct ByTime {
        bool operator()(const std::pair<TimePoint, const std::string*>& a,
                        const std::pair<TimePoint, const std::string*>& b) const
        {
            return a.first != b.first ? a.first < b.first : std::less<const std::string*>()(a.second, b.second);
        }
    };
    // What one tick gathers as it looks at its jobs.
    struct Looking {
        TimePoint now;
        const std::set<std::string>& disabledNow;
        std::vector<Mark> marks;
        std::vector<Mark> starts;
        const Calendars& calendars;
        std::vector<Passed> passed;
        // Next regular times worked out in this tick, by properties and the time after which: jobs with
        // the same schedule and the same last time have the same next one (at start-up, most of them).
        std::map<std::pair<const Shape*, TimePoint>, std::optional<TimePoint>> nextSlots = {};
    };
    // The due times in (base, due) a look passes over on its way to `due`: missed, or holidays.
    void notePassed(Looking& pass, const std::string& id, const Parsed& p, const Frame& frame, TimePoint base,
                    TimePoint due, bool late);
    std::optional<TimePoint> nextSlot(Looking& pass, const Shape& shape, TimePoint after);
    std::set<std::string> gather(std::deque<std::pair<std::string, std::optional<JobState>>> told, TimePoint now);
    std::set<std::string> settle(const std::vector<Finished>& finished, std::set<std::string>& look);
    void lookAt(const std::string& id, Looking& pass);
    void lookAt(const std::string& id, Entry& e, Looking& pass);
    void lookAtLoaded(Looking& pass);
    void mark(Looking& pass, const std::string& id, TimePoint due);
    void apply(JobState job);
    void forget(const std::string& id);
    void setKey(const std::string& id, Entry& e, std::optional<TimePoint> key);

    const TimeSource& time_;
    Hooks hooks_;

    std::mutex mutex_; // guards finished_, changes_, nextDue_ and the wake flag
    std::vector<Finished> finished_;
    // Every word of a job set (a state) or removed (nullopt) since the last tick, in the order told: appended
    // at no more than a move, however many there are; the tick keeps the last word of each job.
    std::deque<std::pair<std::string, std::optional<JobState>>> changes_;
    std::optional<TimePoint> nextDue_;
    std::optional<TimePoint> addedDue_;  // the earliest time a job added since the last tick's start may be due
    std::optional<TimePoint> waitUntil_; // the thread is waiting for its next tick until then
    // The time of the last tick (as lastTick_), TimePoint::min() before the first.
    std::atomic<TimePoint::rep> tickedAt_{TimePoint::min().time_since_epoch().count()};
    bool woken_ = false;
    bool stopping_ = false;
    std::condition_variable cv_;
    std::thread thread_;
    mutable std::mutex calendarsMutex_; // guards calendars_ and calendarsChanged_
    std::shared_ptr<const Calendars> calendars_;
    bool calendarsChanged_ = false; // set since the last tick: it looks at every job

    std::mutex tickMutex_; // one tick at a time; guards the state below
    std::optional<TimePoint> lastTick_;
    std::map<std::string, Entry> jobs_;
    // Every job with a key, earliest first; each names its job by its key in jobs_.
    std::set<std::pair<TimePoint, const std::string*>, ByTime> due_;
    std::set<std::string> running_; // without the `running` hook: the jobs told of as running
    std::map<std::string, RetryState> retries_;
    bool loaded_ = false; // jobs were loaded since the last tick, which looks at every one not seen yet
    // While the loaded jobs are looked at: their places in due_, to be put in together.
    std::vector<std::pair<TimePoint, const std::string*>>* bulkKeys_ = nullptr;

    std::mutex shapesMutex_;                                             // guards the shapes
    std::unordered_map<std::string, std::weak_ptr<const Shape>> shapes_; // by the properties' text
    std::size_t shapesSwept_ = 0; // shapes_.size() after the last sweep of the expired
};

} // namespace schedule
