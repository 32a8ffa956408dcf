#include "server/schedule/Schedule.h"

#include "server/core/Text.h"
#include "server/schedule/DueTimes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>
#include <set>
#include <span>
#include <stdexcept>

#include <malloc.h>

namespace schedule {
namespace {
namespace text = zarnexd::text;

using namespace std::chrono;

constexpr int kLast = Parsed::kLast;
constexpr int kAnyDay = Parsed::kAnyDay;
constexpr int kWorkDay = Parsed::kWorkDay;
constexpr int kWeekendDay = Parsed::kWeekendDay;
constexpr int kMinutesPerDay = 24 * 60;

// The dates a job may name. A start is an instant of the server's clock, which holds nanoseconds and ends
// in April 2262, so start dates stop well before it. END_DATE only ever bounds days and never becomes an
// instant, so the customary "never" of 12/31/9999 stays usable.
constexpr year_month_day kFirstDate{year{1970}, January, day{1}};
constexpr year_month_day kLastStartDate{year{2199}, December, day{31}};
constexpr year_month_day kLastEndDate{year{9999}, December, day{31}};

// Weekday flags in the order of std::chrono::weekday::c_encoding (Sunday first).
constexpr std::array<const char*, 7> kWeekdayFlags = {"SUNDAY",   "MONDAY", "TUESDAY", "WEDNESDAY",
                                                      "THURSDAY", "FRIDAY", "SATURDAY"};
constexpr std::array<const char*, 7> kWeekdayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};

constexpr std::array<const char*, 15> kFlagProperties = {
    "MONDAY",         "TUESDAY",          "WEDNESDAY",     "THURSDAY",      "FRIDAY",
    "SATURDAY",       "SUNDAY",           "SKIP",          "DISABLED",      "ASYNC",
    "RETRY_ON_ERROR", "DISABLE_ON_ERROR", "IGNORE_ERRORS", "SLIDE_HOLIDAY", "SKIP_HOLIDAY"};

// The properties whose change moves a job's times.
constexpr std::array<const char*, 21> kScheduleProperties = {
    "SCHEDULE_TYPE", "MONTHLY_TYPE", "DAY_NUMBER", "DAY_NAME",  "START_TIME",   "END_TIME",      "START_DATE",
    "END_DATE",      "INTERVAL",     "MONDAY",     "TUESDAY",   "WEDNESDAY",    "THURSDAY",      "FRIDAY",
    "SATURDAY",      "SUNDAY",       "DISABLED",   "TIME_ZONE", "SKIP_HOLIDAY", "SLIDE_HOLIDAY", "CALENDAR"};

std::string value(const Properties& job, const char* name)
{
    const auto it = job.find(name);
    return it == job.end() ? std::string() : text::trimmed(it->second);
}

bool flag(const Properties& job, const char* name)
{
    return value(job, name) == "Y";
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool allDigits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole number in [lo, hi]; rejects signs, blanks inside and overflow.
std::optional<long> number(std::string_view s, long lo, long hi)
{
    if (!allDigits(s) || s.size() > 9)
        return std::nullopt;
    long n = 0;
    std::from_chars(s.data(), s.data() + s.size(), n);
    if (n < lo || n > hi)
        return std::nullopt;
    return n;
}

// "HH:MM" (the hour may have one digit) -> minutes since midnight.
std::optional<int> parseTime(std::string_view s)
{
    const auto colon = s.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::string_view h = s.substr(0, colon);
    const std::string_view m = s.substr(colon + 1);
    if (h.empty() || h.size() > 2 || m.size() != 2)
        return std::nullopt;
    const auto hh = number(h, 0, 23);
    const auto mm = number(m, 0, 59);
    if (!hh || !mm)
        return std::nullopt;
    return static_cast<int>(*hh * 60 + *mm);
}

std::string formatDate(year_month_day d)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

// "YYYY-MM-DD" or "MM/DD/YYYY", a real calendar date, within [kFirstDate, last]; the error text otherwise.
std::optional<std::string> parseDate(const char* name, std::string_view s, year_month_day last,
                                     std::optional<sys_days>& out)
{
    auto notADate = [&] {
        return std::string(name) + " " + text::quoted(s) + " is not a date (YYYY-MM-DD or MM/DD/YYYY)";
    };
    std::string_view y, m, d;
    if (s.size() == 10 && s[4] == '-' && s[7] == '-') {
        y = s.substr(0, 4);
        m = s.substr(5, 2);
        d = s.substr(8, 2);
    } else if (s.size() == 10 && s[2] == '/' && s[5] == '/') {
        m = s.substr(0, 2);
        d = s.substr(3, 2);
        y = s.substr(6, 4);
    } else {
        return notADate();
    }
    const auto yy = number(y, 0, 9999);
    const auto mm = number(m, 1, 12);
    const auto dd = number(d, 1, 31);
    if (!yy || !mm || !dd)
        return notADate();
    const year_month_day ymd{year{static_cast<int>(*yy)}, month{static_cast<unsigned>(*mm)},
                             day{static_cast<unsigned>(*dd)}};
    if (!ymd.ok())
        return notADate();
    if (sys_days{ymd} < sys_days{kFirstDate} || sys_days{ymd} > sys_days{last})
        return std::string(name) + " " + text::quoted(s) + " is outside the dates the server accepts (" +
               formatDate(kFirstDate) + " to " + formatDate(last) + ")";
    out = sys_days{ymd};
    return std::nullopt;
}

std::optional<int> parseDayWord(std::string_view s)
{
    static constexpr std::array<const char*, 4> words = {"First", "Second", "Third", "Fourth"};
    for (std::size_t i = 0; i < words.size(); ++i)
        if (equalsNoCase(s, words[i]))
            return static_cast<int>(i) + 1;
    if (equalsNoCase(s, "Last"))
        return kLast;
    return std::nullopt;
}

std::optional<int> parseDayName(std::string_view s)
{
    for (std::size_t i = 0; i < kWeekdayNames.size(); ++i)
        if (equalsNoCase(s, kWeekdayNames[i]))
            return static_cast<int>(i);
    if (equalsNoCase(s, "Day"))
        return kAnyDay;
    if (equalsNoCase(s, "Weekday"))
        return kWorkDay;
    if (equalsNoCase(s, "Weekend"))
        return kWeekendDay;
    return std::nullopt;
}

// Every property the schedule reads, sorted: a job's values are found in one pass over its properties.
// clang-format off
constexpr std::array<std::string_view, 29> kReadNames = {"ASYNC",
                                                         "CALENDAR",
                                                         "DAY_NAME",
                                                         "DAY_NUMBER",
                                                         "DISABLED",
                                                         "DISABLE_ON_ERROR",
                                                         "END_DATE",
                                                         "END_TIME",
                                                         "FRIDAY",
                                                         "IGNORE_ERRORS",
                                                         "INTERVAL",
                                                         "MONDAY",
                                                         "MONTHLY_TYPE",
                                                         "NUMBER_OF_RETRIES",
                                                         "RETRY_INTERVAL",
                                                         "RETRY_ON_ERROR",
                                                         "SATURDAY",
                                                         "SCHEDULE_TYPE",
                                                         "SKIP",
                                                         "SKIP_HOLIDAY",
                                                         "SLIDE_HOLIDAY",
                                                         "START_DATE",
                                                         "START_TIME",
                                                         "SUNDAY",
                                                         "THURSDAY",
                                                         "TIMEOUT",
                                                         "TIME_ZONE",
                                                         "TUESDAY",
                                                         "WEDNESDAY"};
// clang-format on
static_assert(std::is_sorted(kReadNames.begin(), kReadNames.end()));

// The place of a name in kReadNames, or kReadNames.size().
constexpr std::size_t slotOf(std::string_view name)
{
    const auto it = std::lower_bound(kReadNames.begin(), kReadNames.end(), name);
    return it != kReadNames.end() && *it == name ? static_cast<std::size_t>(it - kReadNames.begin())
                                                 : kReadNames.size();
}

// The schedule's values of a job, trimmed; a property it does not set reads as empty.
class Values {
public:
    explicit Values(const Properties& job)
    {
        for (const auto& [name, v] : job)
            if (const std::size_t slot = slotOf(name); slot < kReadNames.size())
                values_[slot] = text::trim(v);
    }
    std::string_view operator[](std::size_t slot) const { return values_[slot]; }
    bool flag(std::size_t slot) const { return values_[slot] == "Y"; }

private:
    std::array<std::string_view, kReadNames.size()> values_{};
};

template <std::size_t N> constexpr std::array<std::size_t, N> slotsOf(const std::array<const char*, N>& names)
{
    std::array<std::size_t, N> slots{};
    for (std::size_t i = 0; i < N; ++i)
        slots[i] = slotOf(names[i]);
    return slots;
}
constexpr auto kFlagSlots = slotsOf(kFlagProperties);
constexpr auto kWeekdaySlots = slotsOf(kWeekdayFlags);
constexpr auto kScheduleSlots = slotsOf(kScheduleProperties);
constexpr bool allRead(std::span<const std::size_t> slots)
{
    return std::none_of(slots.begin(), slots.end(), [](std::size_t s) { return s == kReadNames.size(); });
}
static_assert(allRead(kFlagSlots) && allRead(kScheduleSlots));

// The slot of a name known to be read (checked when compiled).
consteval std::size_t slot(std::string_view name)
{
    const std::size_t s = slotOf(name);
    if (s == kReadNames.size())
        throw "not a property the schedule reads";
    return s;
}

// DAY_NUMBER read both ways; which one counts depends on MONTHLY_TYPE.
struct DayNumber {
    std::optional<long> asNumber;
    std::optional<int> asWord;
};

// The Y/N flags and SCHEDULE_TYPE.
std::optional<std::string> parseFlagsAndType(const Values& in, Parsed& out)
{
    for (std::size_t i = 0; i < kFlagProperties.size(); ++i) {
        const std::string_view v = in[kFlagSlots[i]];
        if (!v.empty() && v != "Y" && v != "N")
            return std::string(kFlagProperties[i]) + " " + text::quoted(v) + " is not Y or N";
    }

    const std::string_view type = in[slot("SCHEDULE_TYPE")];
    if (type.size() > 1 || (type.size() == 1 && std::string_view("ODWMI").find(type[0]) == std::string_view::npos))
        return "SCHEDULE_TYPE " + text::quoted(type) +
               " is not a schedule type (O once, D daily, W weekly, M monthly, I every INTERVAL minutes, "
               "or empty for none)";
    out.type = type.empty() ? 0 : type[0];

    return std::nullopt;
}

// START_TIME, END_TIME, START_DATE and END_DATE.
std::optional<std::string> parseTimes(const Values& in, Parsed& out)
{
    const std::string_view startTime = in[slot("START_TIME")];
    if (!startTime.empty()) {
        const auto t = parseTime(startTime);
        if (!t)
            return "START_TIME " + text::quoted(startTime) + " is not a time (HH:MM)";
        out.startMinute = *t;
    }
    const std::string_view endTime = in[slot("END_TIME")];
    if (!endTime.empty()) {
        const auto t = parseTime(endTime);
        if (!t)
            return "END_TIME " + text::quoted(endTime) + " is not a time (HH:MM)";
        out.endMinute = *t;
    }
    const std::string_view startDate = in[slot("START_DATE")];
    if (!startDate.empty())
        if (auto bad = parseDate("START_DATE", startDate, kLastStartDate, out.startDate))
            return bad;
    const std::string_view endDate = in[slot("END_DATE")];
    if (!endDate.empty())
        if (auto bad = parseDate("END_DATE", endDate, kLastEndDate, out.endDate))
            return bad;
    if (out.startDate && out.endDate && *out.endDate < *out.startDate)
        return "END_DATE " + text::quoted(endDate) + " is before START_DATE " + text::quoted(startDate);

    return std::nullopt;
}

// INTERVAL, TIMEOUT and the retries.
std::optional<std::string> parseNumbers(const Values& in, Parsed& out)
{
    const std::string_view interval = in[slot("INTERVAL")];
    if (!interval.empty()) {
        const auto n = number(interval, 1, kMinutesPerDay);
        if (!n)
            return "INTERVAL " + text::quoted(interval) + " is not a number of minutes from 1 to 1440";
        out.interval = static_cast<int>(*n);
    }
    const std::string_view timeout = in[slot("TIMEOUT")];
    if (!timeout.empty() && !number(timeout, 0, 999999999))
        return "TIMEOUT " + text::quoted(timeout) + " is not a number of seconds (0 for none)";
    const std::string_view retries = in[slot("NUMBER_OF_RETRIES")];
    if (!retries.empty()) {
        const auto n = number(retries, 0, 100);
        if (!n)
            return "NUMBER_OF_RETRIES " + text::quoted(retries) + " is not a number from 0 to 100";
        out.retries = static_cast<int>(*n);
    }
    const std::string_view retryInterval = in[slot("RETRY_INTERVAL")];
    if (!retryInterval.empty()) {
        const auto n = number(retryInterval, 0, 7 * kMinutesPerDay);
        if (!n)
            return "RETRY_INTERVAL " + text::quoted(retryInterval) + " is not a number of minutes from 0 to 10080";
        out.retryInterval = static_cast<int>(*n);
    }

    return std::nullopt;
}

// MONTHLY_TYPE, DAY_NUMBER, DAY_NAME and the weekday flags.
std::optional<std::string> parseDays(const Values& in, Parsed& out, DayNumber& day)
{
    const std::string_view monthlyType = in[slot("MONTHLY_TYPE")];
    if (!monthlyType.empty() && monthlyType != "D" && monthlyType != "T")
        return "MONTHLY_TYPE " + text::quoted(monthlyType) +
               " is not a monthly type (D on day DAY_NUMBER, T on a day like DAY_NUMBER = First, "
               "DAY_NAME = Weekday)";
    out.monthlyType = monthlyType.empty() ? 0 : monthlyType[0];

    const std::string_view dayNumber = in[slot("DAY_NUMBER")];
    if (!dayNumber.empty()) {
        day.asNumber = number(dayNumber, 1, 31);
        day.asWord = parseDayWord(dayNumber);
        if (!day.asNumber && !day.asWord)
            return "DAY_NUMBER " + text::quoted(dayNumber) +
                   " is not a day number (1 to 31) nor First, Second, Third, Fourth or Last";
    }
    const std::string_view dayName = in[slot("DAY_NAME")];
    if (!dayName.empty()) {
        const auto n = parseDayName(dayName);
        if (!n)
            return "DAY_NAME " + text::quoted(dayName) +
                   " is not a day name (Monday to Sunday, Day, Weekday or Weekend)";
        out.dayName = *n;
    }
    for (std::size_t i = 0; i < kWeekdayFlags.size(); ++i)
        out.weekdays[i] = in.flag(kWeekdaySlots[i]);
    out.disabled = in.flag(slot("DISABLED"));
    out.skip = in.flag(slot("SKIP"));
    out.skipHoliday = in.flag(slot("SKIP_HOLIDAY"));
    out.slideHoliday = in.flag(slot("SLIDE_HOLIDAY"));
    out.calendar = in[slot("CALENDAR")];
    if (const std::string_view zone = in[slot("TIME_ZONE")]; !zone.empty()) {
        Zone z = Zone::local();
        if (auto bad = Zone::find(zone, z))
            return "TIME_ZONE " + *bad;
        out.zone = z;
    }

    return std::nullopt;
}

// What each schedule type needs of the values read.
std::optional<std::string> checkNeeds(const Values& in, Parsed& out, const DayNumber& day)
{
    // What each schedule type needs; the other types' values may stay as they are.
    const std::string_view type = in[slot("SCHEDULE_TYPE")];
    auto needs = [&](const char* what) { return "SCHEDULE_TYPE " + text::quoted(type) + " needs " + what; };
    switch (out.type) {
    case 'O':
        if (!out.startDate)
            return needs("START_DATE");
        if (out.startMinute < 0)
            return needs("START_TIME");
        break;
    case 'D':
        if (out.startMinute < 0)
            return needs("START_TIME");
        break;
    case 'W':
        if (out.startMinute < 0)
            return needs("START_TIME");
        if (std::none_of(out.weekdays.begin(), out.weekdays.end(), [](bool b) { return b; }))
            return needs("at least one of MONDAY to SUNDAY set to Y");
        break;
    case 'M':
        if (out.startMinute < 0)
            return needs("START_TIME");
        if (out.monthlyType == 0)
            return needs("MONTHLY_TYPE (D or T)");
        if (out.monthlyType == 'D') {
            if (!day.asNumber)
                return "MONTHLY_TYPE \"D\" needs DAY_NUMBER as a day number (1 to 31), not " +
                       text::quoted(in[slot("DAY_NUMBER")]);
            out.dayNumber = static_cast<int>(*day.asNumber);
        } else {
            if (!day.asWord)
                return "MONTHLY_TYPE \"T\" needs DAY_NUMBER as First, Second, Third, Fourth or Last, not " +
                       text::quoted(in[slot("DAY_NUMBER")]);
            if (out.dayName < 0)
                return "MONTHLY_TYPE \"T\" needs DAY_NAME (Monday to Sunday, Day, Weekday or Weekend)";
            out.dayNumber = *day.asWord;
        }
        break;
    case 'I':
        if (out.interval == 0)
            return needs("INTERVAL (minutes)");
        if (out.startMinute >= 0 && out.endMinute >= 0 && out.endMinute < out.startMinute)
            return "END_TIME " + text::quoted(in[slot("END_TIME")]) + " is before START_TIME " +
                   text::quoted(in[slot("START_TIME")]);
        break;
    default:
        break;
    }
    return std::nullopt;
}

// Reads the schedule of a job; the first value it cannot use comes back as the error text.
std::optional<std::string> parse(const Values& in, Parsed& out)
{
    DayNumber day;
    for (auto part : {parseFlagsAndType, parseTimes, parseNumbers})
        if (auto bad = part(in, out))
            return bad;
    if (auto bad = parseDays(in, out, day))
        return bad;
    return checkNeeds(in, out, day);
}

std::optional<std::string> parse(const Properties& job, Parsed& out)
{
    return parse(Values(job), out);
}

// Instants here are whole seconds; TimePoint (nanoseconds) holds less than the calendar, so a second
// beyond its range is no time at all rather than a wrapped one.
constexpr std::time_t kLastSecond = floor<seconds>(TimePoint::max()).time_since_epoch().count();

std::time_t toTime(TimePoint t)
{
    return floor<seconds>(t).time_since_epoch().count();
}

std::optional<TimePoint> nextSlotAt(const Parsed& s, const Frame& frame, TimePoint after)
{
    return nextDueTime(s, frame, after);
}

// The latest slot in (base, now].
std::optional<TimePoint> latestDue(const Parsed& s, const Frame& frame, TimePoint base, TimePoint now)
{
    return latestDueTime(s, frame, base, now);
}

// b - a in whole seconds, which unlike a difference of TimePoints cannot overflow.
seconds secondsBetween(TimePoint a, TimePoint b)
{
    return seconds(toTime(b) - toTime(a));
}

// t + d, held at the clock's last instant.
TimePoint later(TimePoint t, seconds d)
{
    return toTime(t) + d.count() >= kLastSecond ? TimePoint::max() : t + d;
}

std::string fingerprint(const Properties& job)
{
    std::string f;
    for (const char* name : kScheduleProperties) {
        f += value(job, name);
        f += '\n';
    }
    return f;
}

} // namespace

zarnexd::Status validate(const Properties& job)
{
    Parsed p;
    return validate(job, p);
}

zarnexd::Status validate(const Properties& job, Parsed& out)
{
    out = Parsed{};
    if (auto bad = parse(job, out))
        return zarnexd::fail(protocol::kInvalidValue, std::move(*bad));
    return {};
}

std::optional<TimePoint> nextRun(const Properties& job, TimePoint after)
{
    return nextRun(job, after, Zone::local(), nullptr);
}

std::optional<TimePoint> nextRun(const Properties& job, TimePoint after, const Zone& defaultZone,
                                 const Calendar* holidays)
{
    Parsed p;
    if (parse(job, p) || p.disabled)
        return std::nullopt;
    const Frame frame = frameOf(p, defaultZone, holidays);
    auto t = nextDueTime(p, frame, after);
    if (t && p.skip)
        t = nextDueTime(p, frame, *t);
    return t;
}

std::optional<TimePoint> nextRun(const Properties& job, TimePoint after, const Calendars& calendars)
{
    Parsed p;
    if (parse(job, p) || p.disabled)
        return std::nullopt;
    const Frame frame = frameOf(p, calendars);
    auto t = nextDueTime(p, frame, after);
    if (t && p.skip)
        t = nextDueTime(p, frame, *t);
    return t;
}

std::string formatLocal(TimePoint t)
{
    const std::time_t tt = toTime(t);
    std::tm tm{};
    char buf[32];
    if (!localtime_r(&tt, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm) == 0)
        return {};
    return buf;
}

bool isScheduleProperty(const std::string& name)
{
    return std::any_of(kScheduleProperties.begin(), kScheduleProperties.end(),
                       [&](const char* p) { return name == p; });
}

bool isSchedulerProperty(std::string_view name)
{
    return slotOf(name) < kReadNames.size();
}

const std::vector<std::string>& schedulerPropertyNames()
{
    static const std::vector<std::string> names(kReadNames.begin(), kReadNames.end());
    return names;
}

// --- Scheduler --------------------------------------------------------------------------------------

Scheduler::Scheduler(const TimeSource& time, Hooks hooks)
    : time_(time), hooks_(std::move(hooks)), calendars_(std::make_shared<const Calendars>())
{
    // A hook left out does nothing, so a caller that has no use for one need not write it.
    if (!hooks_.start)
        hooks_.start = [](const std::string&, TimePoint) {};
    if (!hooks_.markScheduled)
        hooks_.markScheduled = [](const std::string&, TimePoint) {};
    if (!hooks_.disable)
        hooks_.disable = [](const std::string&) {};
    if (!hooks_.clearSkip)
        hooks_.clearSkip = [](const std::string&) {};
}

Scheduler::~Scheduler()
{
    stop();
}

void Scheduler::runFinished(const std::string& id, bool failed)
{
    {
        std::lock_guard lock(mutex_);
        finished_.push_back({id, failed, time_.now()});
        woken_ = true;
    }
    cv_.notify_all();
}

void Scheduler::wake()
{
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

void Scheduler::set(JobState job)
{
    std::string id = job.id;
    std::lock_guard lock(mutex_);
    changes_.emplace_back(std::move(id), std::move(job));
}

Scheduler::NewJob Scheduler::newJob(JobState job) const
{
    Parsed p;
    if (parse(job.properties, p))
        return {std::move(job), std::nullopt,
                tickedAt_.load(std::memory_order_acquire) != TimePoint::min().time_since_epoch().count()};
    return newJob(std::move(job), p);
}

Scheduler::NewJob Scheduler::newJob(JobState job, const Parsed& schedule) const
{
    // A tick looks at a new job from the last tick on.
    const TimePoint since{TimePoint::duration(tickedAt_.load(std::memory_order_acquire))};
    NewJob n{std::move(job), std::nullopt, since != TimePoint::min()};
    if (n.known && !schedule.disabled) {
        std::shared_ptr<const Calendars> calendars;
        {
            std::lock_guard lock(calendarsMutex_);
            calendars = calendars_;
        }
        n.due = nextSlotAt(schedule, frameOf(schedule, *calendars), since);
    }
    return n;
}

void Scheduler::add(NewJob n)
{
    std::string id = n.job.id;
    {
        std::lock_guard lock(mutex_);
        changes_.emplace_back(std::move(id), std::move(n.job));
        if (n.known && !n.due)
            return; // never due: the next tick takes it
        if (n.due && (!addedDue_ || *n.due < *addedDue_))
            addedDue_ = n.due;
        // A thread between its ticks keeps its wait unless the job comes before its end; one that is ticking
        // takes addedDue_ into its next wait.
        if (n.known && (!waitUntil_ || *n.due >= *waitUntil_))
            return;
        woken_ = true;
    }
    cv_.notify_all();
}

void Scheduler::setCalendars(std::shared_ptr<const Calendars> calendars)
{
    {
        std::lock_guard lock(calendarsMutex_);
        calendars_ = std::move(calendars);
        calendarsChanged_ = true;
    }
    wake();
}

void Scheduler::load(JobState job)
{
    std::lock_guard tickLock(tickMutex_);
    loaded_ = true;
    apply(std::move(job));
}

ShapePtr Scheduler::shape(Properties props)
{
    std::string text;
    for (const auto& [name, value] : props) {
        text += name;
        text += '\0';
        text += value;
        text += '\0';
    }
    std::lock_guard lock(shapesMutex_);
    auto& slot = shapes_[text];
    if (auto known = slot.lock())
        return known;
    auto made = std::make_shared<Shape>();
    made->fingerprint = fingerprint(props);
    made->understood = !parse(props, made->parsed);
    made->async = flag(props, "ASYNC");
    made->properties = std::move(props);
    slot = made;
    // Shapes no job holds any more are let go once the table has doubled since the last sweep.
    if (shapes_.size() > 2 * shapesSwept_ + 1024) {
        std::erase_if(shapes_, [](const auto& kv) { return kv.second.expired(); });
        shapesSwept_ = shapes_.size();
    }
    return made;
}

void Scheduler::remove(const std::string& id)
{
    std::lock_guard lock(mutex_);
    changes_.emplace_back(id, std::nullopt);
}

void Scheduler::start(std::chrono::milliseconds poll)
{
    std::lock_guard lock(mutex_);
    if (thread_.joinable())
        return;
    stopping_ = false;
    thread_ = std::thread([this, poll] {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            lock.unlock();
            try {
                tick();
            } catch (const std::exception&) {
                // A failing store must not end scheduling; the next tick tries again.
            }
            lock.lock();
            // Until the next job is due, at most `poll`: the clock may be set meanwhile.
            auto wait = poll;
            const TimePoint now = time_.now();
            for (const auto& at : {nextDue_, addedDue_})
                if (at) {
                    const auto left = ceil<milliseconds>(*at - now) + milliseconds(1);
                    wait = std::min(wait, std::clamp(left, milliseconds(0), poll));
                }
            waitUntil_ = now + wait;
            cv_.wait_for(lock, wait, [this] { return stopping_ || woken_; });
            waitUntil_.reset();
            woken_ = false;
        }
    });
}

void Scheduler::stop()
{
    std::thread t;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable())
        t.join();
}

std::optional<TimePoint> Scheduler::nextSlot(Looking& pass, const Shape& shape, TimePoint after)
{
    constexpr std::size_t kKept = 4096; // a tick of many jobs with as many schedules keeps only the first
    const auto k = std::make_pair(&shape, after);
    if (auto it = pass.nextSlots.find(k); it != pass.nextSlots.end())
        return it->second;
    auto next = nextSlotAt(shape.parsed, frameOf(shape.parsed, pass.calendars), after);
    if (pass.nextSlots.size() < kKept)
        pass.nextSlots.emplace(k, next);
    return next;
}

// Every job loaded at start-up, straight from the table rather than through `look`; their places in due_
// are sorted first and put in in order, each beside the one before.
void Scheduler::lookAtLoaded(Looking& pass)
{
    std::vector<std::pair<TimePoint, const std::string*>> keys;
    // Also when a look fails: every key given out so far is put in.
    auto putIn = [&] {
        bulkKeys_ = nullptr;
        std::sort(keys.begin(), keys.end(), ByTime());
        auto hint = due_.begin();
        for (const auto& k : keys)
            hint = std::next(due_.insert(hint, k));
    };
    bulkKeys_ = &keys;
    try {
        for (auto& [id, e] : jobs_)
            if (!e.seenShape)
                lookAt(id, e, pass);
    } catch (...) {
        putIn();
        throw;
    }
    loaded_ = false;
    putIn();
}

void Scheduler::setKey(const std::string& id, Entry& e, std::optional<TimePoint> key)
{
    if (e.key == OptTime(key))
        return;
    if (bulkKeys_ && !e.key) {
        e.key = key;
        bulkKeys_->emplace_back(*key, &id); // put in due_ once the pass is done
        return;
    }
    if (e.key)
        due_.erase({*e.key, &id});
    e.key = key;
    if (key)
        due_.insert({*key, &id});
}

void Scheduler::apply(JobState job)
{
    ShapePtr shape = job.shape ? std::move(job.shape) : this->shape(std::move(job.properties));
    auto [it, fresh] = jobs_.try_emplace(std::move(job.id));
    Entry& e = it->second;
    if (fresh || job.lastScheduled)
        e.lastScheduled = job.lastScheduled; // no word on the mark: the one told before stands
    e.shape = std::move(shape);
    if (job.running)
        running_.insert(it->first);
    else if (!running_.empty())
        running_.erase(it->first);
}

void Scheduler::forget(const std::string& id)
{
    running_.erase(id);
    if (auto it = jobs_.find(id); it != jobs_.end()) {
        setKey(it->first, it->second, std::nullopt);
        jobs_.erase(it);
    }
    retries_.erase(id);
}

void Scheduler::tick()
{
    std::lock_guard tickLock(tickMutex_);
    const TimePoint now = time_.now();
    std::vector<Finished> finished;
    std::deque<std::pair<std::string, std::optional<JobState>>> told;
    {
        std::lock_guard lock(mutex_);
        finished.swap(finished_);
        told.swap(changes_);
        addedDue_.reset(); // this tick takes every job added so far
    }
    std::shared_ptr<const Calendars> calendars;
    bool everyJob = false;
    {
        std::lock_guard lock(calendarsMutex_);
        calendars = calendars_;
        everyJob = std::exchange(calendarsChanged_, false);
    }
    std::set<std::string> look = gather(std::move(told), now);
    // New holidays or another zone move the jobs' times; the jobs just loaded are all looked at anyway.
    if (everyJob && !loaded_)
        for (const auto& entry : jobs_)
            look.insert(entry.first);
    // Outcomes first, so a job disabled by its failure is not started again in this tick.
    const std::set<std::string> disabledNow = settle(finished, look);

    Looking pass{now, disabledNow, {}, {}, *calendars, {}};
    for (const std::string& id : look)
        lookAt(id, pass);
    if (loaded_)
        lookAtLoaded(pass);
    const bool trim = !pass.marks.empty() && !lastTick_; // the first tick's marks of many jobs
    if (hooks_.passedOver && !pass.passed.empty())
        hooks_.passedOver(pass.passed);

    if (hooks_.markMany && !pass.marks.empty())
        hooks_.markMany(pass.marks);
    for (const auto& [id, due] : pass.starts)
        hooks_.start(id, due);
    lastTick_ = now;
    if (trim) {
        pass.marks = {};
        ::malloc_trim(0); // the memory they took is given back
    }
    std::lock_guard lock(mutex_);
    nextDue_ = due_.empty() ? std::nullopt : std::optional(due_.begin()->first);
    tickedAt_.store(now.time_since_epoch().count(), std::memory_order_release);
}

// The jobs a tick looks at: every job the hooks list, every job told of, every job due by now.
std::set<std::string> Scheduler::gather(std::deque<std::pair<std::string, std::optional<JobState>>> told, TimePoint now)
{
    // The last word of each job stands.
    std::map<std::string, std::optional<JobState>> changes;
    for (auto& [id, change] : told)
        changes.insert_or_assign(std::move(id), std::move(change));
    told.clear();
    // The jobs this tick looks at.
    std::set<std::string> look;
    if (hooks_.jobs) {
        std::set<std::string> present;
        for (JobState& j : hooks_.jobs()) {
            present.insert(j.id);
            look.insert(j.id);
            apply(std::move(j));
        }
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            const std::string id = (it++)->first;
            if (!present.count(id))
                forget(id);
        }
    }
    for (auto& [id, change] : changes) {
        if (change) {
            look.insert(id);
            apply(std::move(*change));
        } else {
            look.erase(id);
            forget(id);
        }
    }
    while (!due_.empty() && due_.begin()->first <= now) {
        const std::string id = *due_.begin()->second;
        auto it = jobs_.find(id);
        setKey(it->first, it->second, std::nullopt);
        look.insert(id);
    }
    return look;
}

// The runs that ended since the last tick: retries planned, jobs disabled by their failure (given back).
std::set<std::string> Scheduler::settle(const std::vector<Finished>& finished, std::set<std::string>& look)
{
    std::set<std::string> disabledNow;
    for (const auto& f : finished) {
        const auto it = jobs_.find(f.id);
        if (it == jobs_.end()) {
            retries_.erase(f.id);
            continue;
        }
        look.insert(f.id);
        const Shape& shape = *it->second.shape;
        const Properties& props = shape.properties;
        if (!f.failed || flag(props, "IGNORE_ERRORS")) {
            retries_.erase(f.id);
            continue;
        }
        // A job whose schedule is not understood is never started by the scheduler, a retry included.
        const Parsed& p = shape.parsed;
        const bool understood = shape.understood;
        RetryState& r = retries_[f.id];
        if (understood && flag(props, "RETRY_ON_ERROR") && r.used < p.retries) {
            ++r.used;
            r.at = later(f.at, minutes(p.retryInterval));
            continue;
        }
        retries_.erase(f.id);
        if (flag(props, "DISABLE_ON_ERROR") && !flag(props, "DISABLED")) {
            hooks_.disable(f.id);
            disabledNow.insert(f.id);
        }
    }
    return disabledNow;
}

void Scheduler::notePassed(Looking& pass, const std::string& id, const Parsed& p, const Frame& frame, TimePoint base,
                           TimePoint due, bool late)
{
    // Most due times one look lists as missed: a job every minute over a month's downtime would list 40,000.
    constexpr int kMostListed = 50;
    if (!late && !p.skipHoliday && !p.slideHoliday)
        return; // on time, and nothing on the way
    Parsed plain = p;
    plain.skip = false; // SKIP = Y is the fate of `due` itself
    int listed = 0;
    for (const DueTime& line : previewDueTimes(plain, frame, base, late ? kMostListed : 1)) {
        const auto at = line.at ? line.at : line.planned;
        if (!at || *at >= due || listed >= kMostListed)
            break;
        if (line.at) {
            pass.passed.push_back({id, *line.at, "missed", "no scheduler ran at its time"});
            ++listed;
        } else if (line.reason == DueTime::Reason::HolidaySkipped || line.reason == DueTime::Reason::SlidTooFar) {
            pass.passed.push_back({id, *line.planned, "skipped", line.note});
            ++listed;
        }
    }
}

void Scheduler::mark(Looking& pass, const std::string& id, TimePoint due)
{
    if (hooks_.markMany)
        pass.marks.emplace_back(id, due);
    else
        hooks_.markScheduled(id, due);
}

// One job's look: its base time, whether it is due (or a retry is), and when it needs the next look.
void Scheduler::lookAt(const std::string& id, Looking& pass)
{
    auto it = jobs_.find(id);
    if (it == jobs_.end())
        throw std::out_of_range("no such job");
    lookAt(it->first, it->second, pass); // by its key in jobs_, which due_ names it by
}

void Scheduler::lookAt(const std::string& id, Entry& e, Looking& pass)
{
    const TimePoint now = pass.now;
    auto mark = [&](const std::string& job, TimePoint due) { this->mark(pass, job, due); };
    auto& starts = pass.starts;
    const auto& disabledNow = pass.disabledNow;
    const Shape& shape = *e.shape;
    const bool running = hooks_.running ? hooks_.running(id) : running_.count(id) > 0;
    std::optional<TimePoint> base = e.lastScheduled.get();
    const bool known = e.seenShape != nullptr;
    const bool moved = known && e.seenShape != e.shape && e.seenShape->fingerprint != shape.fingerprint;
    if (known && e.last && (!base || *e.last > *base))
        base = *e.last;
    // A job new since the last tick, or one whose schedule changed, counts from that tick: nothing
    // before it is missed. At start-up a job that never ran counts from now.
    const TimePoint since = lastTick_.value_or(now);
    if ((!known && !base) || moved) {
        if (!base || *base < since) {
            base = since;
            mark(id, since);
        }
    }
    e.seenShape = e.shape;
    e.last = base;

    const Parsed& p = shape.parsed;
    const bool unusable = !shape.understood || p.disabled;
    const Frame frame = frameOf(p, pass.calendars);
    if (unusable || disabledNow.count(id)) {
        retries_.erase(id);
        // A job disabled by its failure just now is looked at again once that change is told.
        setKey(id, e, unusable ? std::nullopt : nextSlot(pass, shape, *e.last));
        return;
    }
    const bool mayOverlap = shape.async;

    [&] {
        // No time comes in (base, now] when base is now, as for a job first seen in this tick.
        if (const auto due = *base < now ? latestDue(p, frame, *base, now) : std::nullopt) {
            e.last = due;
            mark(id, *due);
            const bool late = secondsBetween(*due, now) > lateAfter;
            auto passed = [&](const char* fate, std::string detail) {
                if (hooks_.passedOver)
                    pass.passed.push_back({id, *due, fate, std::move(detail)});
            };
            if (hooks_.passedOver)
                notePassed(pass, id, p, frame, *base, *due, late);
            if (late) {
                const auto next = nextSlotAt(p, frame, now);
                if (next && secondsBetween(now, *next) <= mergeWindow) {
                    passed("missed", "no scheduler ran at its time; the next regular time, within " +
                                         std::to_string(mergeWindow.count() / 60) + " minutes, stands for it");
                    return; // the next regular time stands for the missed ones
                }
            }
            if (running && !mayOverlap) {
                passed("skipped", "a run was still going (ASYNC = N)");
                return; // skipped, not queued
            }
            if (p.skip) {
                passed("skipped", "SKIP = Y");
                hooks_.clearSkip(id);
                return;
            }
            retries_.erase(id); // a new regular run supersedes a pending retry
            starts.emplace_back(id, *due);
            return;
        }
        const auto r = retries_.find(id);
        if (r != retries_.end() && r->second.at && *r->second.at <= now && (!running || mayOverlap)) {
            const TimePoint at = *r->second.at;
            r->second.at.reset();
            starts.emplace_back(id, at);
        }
    }();

    // The next look: the next regular time, or a pending retry if sooner. A retry held back by a run
    // is looked at again when that run ends, or in a second.
    std::optional<TimePoint> key = nextSlot(pass, shape, *e.last);
    if (const auto r = retries_.find(id); r != retries_.end() && r->second.at) {
        const TimePoint at = *r->second.at > now ? *r->second.at : later(now, seconds(1));
        if (!key || at < *key)
            key = at;
    }
    if (key && *key <= now)
        key = later(now, seconds(1)); // never a look that would come round again at once
    setKey(id, e, key);
}

} // namespace schedule
