#include "server/schedule/DueTimes.h"

#include "server/schedule/Calendar.h"

#include <algorithm>
#include <cstdio>

namespace schedule {
namespace {

using namespace std::chrono;

constexpr int kMinutesPerDay = 24 * 60;

// Every repeating kind matches a day in any 31 days in a row; this bounds each walk over days with room
// to spare, whatever the properties or the holidays say.
constexpr int kMaxDaysWalked = 400;

// Most lines a preview gives beyond the due times asked for: passed-over ones, when holidays abound.
constexpr std::size_t kMaxPassedOverLines = 100;

// Instants here are whole seconds; TimePoint (nanoseconds) holds less than the calendar, so a second
// beyond its range is no time at all rather than a wrapped one.
constexpr std::time_t kFirstSecond = ceil<seconds>(TimePoint::min()).time_since_epoch().count();
constexpr std::time_t kLastSecond = floor<seconds>(TimePoint::max()).time_since_epoch().count();

std::time_t toTime(TimePoint t)
{
    return floor<seconds>(t).time_since_epoch().count();
}

std::optional<TimePoint> fromTime(std::optional<std::time_t> t)
{
    if (!t || *t < kFirstSecond || *t > kLastSecond)
        return std::nullopt;
    return TimePoint(seconds(*t));
}

long long wallOf(sys_days d, int minute)
{
    return static_cast<long long>(d.time_since_epoch().count()) * 86400 + minute * 60LL;
}

bool isWorkDay(unsigned wd)
{
    return wd >= 1 && wd <= 5;
}

bool nameMatches(int dayName, weekday wd)
{
    const unsigned c = wd.c_encoding();
    switch (dayName) {
    case Parsed::kAnyDay:
        return true;
    case Parsed::kWorkDay:
        return isWorkDay(c);
    case Parsed::kWeekendDay:
        return !isWorkDay(c);
    default:
        return static_cast<int>(c) == dayName;
    }
}

bool dayMatches(const Parsed& s, sys_days d)
{
    switch (s.type) {
    case 'D':
    case 'I':
        return true;
    case 'W':
        return s.weekdays[weekday{d}.c_encoding()];
    case 'M': {
        const year_month_day ymd{d};
        const unsigned lastDay =
            static_cast<unsigned>(year_month_day_last{ymd.year(), month_day_last{ymd.month()}}.day());
        if (s.monthlyType == 'D') // a day the month lacks (31 in April) falls on its last day
            return static_cast<unsigned>(ymd.day()) == std::min<unsigned>(static_cast<unsigned>(s.dayNumber), lastDay);
        if (!nameMatches(s.dayName, weekday{d}))
            return false;
        const sys_days first = sys_days{ymd.year() / ymd.month() / 1};
        if (s.dayNumber == Parsed::kLast) {
            for (sys_days later = d + days{1}; later <= first + days{lastDay - 1}; later += days{1})
                if (nameMatches(s.dayName, weekday{later}))
                    return false;
            return true;
        }
        int count = 0;
        for (sys_days x = first; x <= d; x += days{1})
            if (nameMatches(s.dayName, weekday{x}))
                ++count;
        return count == s.dayNumber;
    }
    default:
        return false;
    }
}

// A schedule of Monday-to-Friday days only: its holidays slide over weekends too.
bool businessDaysOnly(const Parsed& s)
{
    if (s.type == 'W')
        return !s.weekdays[0] && !s.weekdays[6];
    if (s.type == 'M' && s.monthlyType == 'T')
        return s.dayName == Parsed::kWorkDay || (s.dayName >= 1 && s.dayName <= 5);
    return false;
}

// The grid of start minutes on a day that matches: first, first + step, ... up to last.
struct DayGrid {
    int first;
    int step;
    int count; // slots on the day, at least 1
};

DayGrid gridOf(const Parsed& s)
{
    const int first = std::max(s.startMinute, 0);
    if (s.type != 'I')
        return {first, kMinutesPerDay, 1};
    const int last = s.endMinute >= 0 ? s.endMinute : kMinutesPerDay - 1;
    return {first, s.interval, last < first ? 1 : (last - first) / s.interval + 1};
}

std::string dayText(sys_days d)
{
    const year_month_day ymd{d};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

std::string minuteText(int minute)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", minute / 60, minute % 60);
    return buf;
}

// One schedule in one frame: its regular slots, and its due times with the holidays applied.
class Walk {
public:
    Walk(const Parsed& s, const Frame& f)
        : s_(s), zone_(f.zone), calendar_(f.holidays),
          holidays_(f.holidays && !f.holidays->empty() && (s.skipHoliday || s.slideHoliday)),
          slide_(holidays_ && s.slideHoliday && !s.skipHoliday), business_(businessDaysOnly(s)), grid_(gridOf(s))
    {
    }

    const Parsed& schedule() const { return s_; }
    const Zone& zone() const { return zone_; }
    const DayGrid& grid() const { return grid_; }
    bool slides() const { return slide_; }
    int minuteOf(int k) const { return grid_.first + k * grid_.step; }
    std::time_t slotAt(sys_days d, int k) const { return zone_.resolve(wallOf(d, minuteOf(k))); }
    std::time_t onceAt() const { return zone_.resolve(wallOf(*s_.startDate, s_.startMinute)); }
    bool isHoliday(sys_days d) const { return holidays_ && calendar_->contains(d); }
    // A day a holiday may slide to.
    bool isFree(sys_days d) const { return !isHoliday(d) && (!business_ || isWorkDay(weekday{d}.c_encoding())); }

    // Wall times become instants in order (resolve() never goes back), so a day's slots are searched by
    // halving: a handful of zone look-ups per day even for a one-minute grid.
    // The index of the first slot of day d later than `after`, or -1.
    int firstSlotAfter(sys_days d, std::time_t after) const
    {
        int lo = 0, hi = grid_.count; // the answer lies in [lo, hi]; hi means none
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (slotAt(d, mid) > after)
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo < grid_.count && slotAt(d, lo) > after ? lo : -1;
    }

    // The index of the last slot of day d not later than `upTo`, or -1.
    int lastSlotUpTo(sys_days d, std::time_t upTo) const
    {
        int lo = -1, hi = grid_.count - 1; // the answer lies in [lo, hi]; -1 means none
        while (lo < hi) {
            const int mid = hi - (hi - lo) / 2;
            if (slotAt(d, mid) <= upTo)
                lo = mid;
            else
                hi = mid - 1;
        }
        return lo >= 0 && slotAt(d, lo) <= upTo ? lo : -1;
    }

    std::optional<std::time_t> regularNext(std::time_t after) const;
    std::optional<std::time_t> regularLatest(std::time_t lower, std::time_t upper) const;
    // Where the last slot of day d, a holiday, slides to, when that time stands; else nullopt and why not.
    std::optional<std::time_t> slid(sys_days d, DueTime::Reason* whyNot = nullptr) const;
    // The first day a walk forward from the day of `after` must look at: an earlier holiday may have slid
    // past `after`.
    sys_days firstDayToLook(sys_days from) const;
    std::optional<std::time_t> next(std::time_t after) const;
    std::optional<std::time_t> latest(std::time_t lower, std::time_t upper) const;

private:
    const Parsed& s_;
    const Zone& zone_;
    const Calendar* calendar_;
    bool holidays_; // holidays act on this schedule
    bool slide_;    // ...by sliding, not by passing over
    bool business_;
    DayGrid grid_;
};

// The first slot strictly after `after`, holidays aside.
std::optional<std::time_t> Walk::regularNext(std::time_t after) const
{
    if (s_.type == 0)
        return std::nullopt;
    if (s_.type == 'O') {
        const std::time_t t = onceAt();
        return t > after ? std::optional<std::time_t>(t) : std::nullopt;
    }
    const auto from = zone_.dayOf(after);
    if (!from)
        return std::nullopt;
    sys_days d = *from;
    if (s_.startDate && *s_.startDate > d)
        d = *s_.startDate;
    for (int i = 0; i < kMaxDaysWalked; ++i, d += days{1}) {
        if (s_.endDate && d > *s_.endDate)
            return std::nullopt;
        if (!dayMatches(s_, d))
            continue;
        if (const int k = firstSlotAfter(d, after); k >= 0)
            return slotAt(d, k);
    }
    return std::nullopt;
}

// The latest slot in (lower, upper], holidays aside, walking back from `upper`: a downtime of years costs
// no more than one of a day.
std::optional<std::time_t> Walk::regularLatest(std::time_t lower, std::time_t upper) const
{
    if (s_.type == 0 || upper <= lower)
        return std::nullopt;
    if (s_.type == 'O') {
        const std::time_t t = onceAt();
        return t > lower && t <= upper ? std::optional<std::time_t>(t) : std::nullopt;
    }
    const auto to = zone_.dayOf(upper);
    if (!to)
        return std::nullopt;
    // From the day after, in case a change of the zone's offset moved its first slot before `upper`.
    sys_days d = *to + days{1};
    if (s_.endDate && *s_.endDate < d)
        d = *s_.endDate;
    for (int i = 0; i < kMaxDaysWalked; ++i, d -= days{1}) {
        if (s_.startDate && d < *s_.startDate)
            return std::nullopt;
        if (dayMatches(s_, d)) {
            if (const int k = lastSlotUpTo(d, upper); k >= 0) {
                const std::time_t t = slotAt(d, k);
                return t > lower ? std::optional<std::time_t>(t) : std::nullopt;
            }
        }
        if (slotAt(d, grid_.count - 1) <= lower)
            return std::nullopt; // this day and every earlier one end by `lower`
    }
    return std::nullopt;
}

// Only the last slot of a day can slide: every other one's slid time comes after the day's next slot.
std::optional<std::time_t> Walk::slid(sys_days d, DueTime::Reason* whyNot) const
{
    const auto fail = [&](DueTime::Reason r) {
        if (whyNot)
            *whyNot = r;
        return std::nullopt;
    };
    const int k = grid_.count - 1;
    sys_days to = d + days{1};
    for (int i = 0; i < kMaxDaysWalked && !isFree(to); ++i)
        to += days{1};
    if (!isFree(to))
        return fail(DueTime::Reason::SlidTooFar);
    if (s_.endDate && to > *s_.endDate)
        return fail(DueTime::Reason::EndDate);
    const std::time_t at = zone_.resolve(wallOf(to, minuteOf(k)));
    const auto regular = s_.type == 'O' ? std::nullopt : regularNext(slotAt(d, k));
    if (regular && at >= *regular)
        return fail(DueTime::Reason::SlidTooFar);
    return at;
}

sys_days Walk::firstDayToLook(sys_days from) const
{
    if (!slide_)
        return from;
    // A holiday slides to the first free day after it, so no slide passes a free day.
    sys_days d = from - days{1};
    for (int i = 0; i < kMaxDaysWalked && !isFree(d); ++i, d -= days{1})
        if (dayMatches(s_, d))
            return d; // a holiday of the schedule: the last one before `from`
    return from;
}

std::optional<std::time_t> Walk::next(std::time_t after) const
{
    if (!holidays_)
        return regularNext(after);
    if (s_.type == 0)
        return std::nullopt;
    if (s_.type == 'O') {
        if (!isHoliday(*s_.startDate))
            return regularNext(after);
        const auto at = slide_ ? slid(*s_.startDate) : std::nullopt;
        return at && *at > after ? at : std::nullopt;
    }
    const auto from = zone_.dayOf(after);
    if (!from)
        return std::nullopt;
    sys_days d = firstDayToLook(*from);
    if (s_.startDate && *s_.startDate > d)
        d = *s_.startDate;
    for (int i = 0; i < kMaxDaysWalked; ++i, d += days{1}) {
        if (s_.endDate && d > *s_.endDate)
            return std::nullopt;
        if (!dayMatches(s_, d))
            continue;
        if (!isHoliday(d)) {
            if (const int k = firstSlotAfter(d, after); k >= 0)
                return slotAt(d, k);
        } else if (slide_) {
            if (const auto at = slid(d); at && *at > after)
                return at;
        }
    }
    return std::nullopt;
}

std::optional<std::time_t> Walk::latest(std::time_t lower, std::time_t upper) const
{
    if (!holidays_)
        return regularLatest(lower, upper);
    if (s_.type == 0 || upper <= lower)
        return std::nullopt;
    const auto inRange = [&](std::optional<std::time_t> t) {
        return t && *t > lower && *t <= upper ? t : std::nullopt;
    };
    if (s_.type == 'O')
        return inRange(!isHoliday(*s_.startDate) ? std::optional(onceAt())
                       : slide_                  ? slid(*s_.startDate)
                                                 : std::nullopt);
    const auto to = zone_.dayOf(upper);
    if (!to)
        return std::nullopt;
    sys_days d = *to + days{1};
    if (s_.endDate && *s_.endDate < d)
        d = *s_.endDate;
    for (int i = 0; i < kMaxDaysWalked; ++i, d -= days{1}) {
        if (s_.startDate && d < *s_.startDate)
            return std::nullopt;
        if (dayMatches(s_, d)) {
            if (!isHoliday(d)) {
                if (const int k = lastSlotUpTo(d, upper); k >= 0)
                    return inRange(slotAt(d, k));
            } else if (slide_) {
                if (const auto at = slid(d); at && *at <= upper)
                    return inRange(at);
            }
        }
        // A day that ends by `lower` ends the walk, unless a holiday before it may slide past it.
        if ((!slide_ || isFree(d)) && slotAt(d, grid_.count - 1) <= lower)
            return std::nullopt;
    }
    return std::nullopt;
}

// --- Preview ----------------------------------------------------------------------------------------

class Preview {
public:
    Preview(const Walk& walk, std::time_t after, int count)
        : w_(walk), after_(after), count_(std::max(count, 0)), skipFirst_(walk.schedule().skip)
    {
    }

    std::vector<DueTime> run();

private:
    bool full() const { return due_ >= count_ || lines_.size() >= count_ + kMaxPassedOverLines; }
    void add(DueTime line);
    void regular(sys_days d, int k);
    void holiday(sys_days d);
    void day(sys_days d);
    std::string at(std::time_t t) const { return w_.zone().format(TimePoint(seconds(t))); }

    const Walk& w_;
    std::time_t after_;
    std::size_t count_;
    bool skipFirst_;
    std::size_t due_ = 0;
    std::optional<std::time_t> last_; // the last due time given: slots of a skipped hour meet at one
    std::vector<DueTime> lines_;
};

void Preview::add(DueTime line)
{
    if (line.at && skipFirst_) {
        skipFirst_ = false;
        line.planned = line.at;
        line.at.reset();
        line.reason = DueTime::Reason::Skip;
        line.note = "passed over: SKIP = Y";
    }
    if (line.at)
        ++due_;
    lines_.push_back(std::move(line));
}

// A regular slot, with a word on the change of the clocks when its wall time is skipped or repeated.
void Preview::regular(sys_days d, int k)
{
    const long long wall = wallOf(d, w_.minuteOf(k));
    const std::time_t t = w_.zone().resolve(wall);
    if (last_ && *last_ == t)
        return;
    last_ = t;
    DueTime line;
    line.at = fromTime(t);
    if (!line.at)
        return;
    const std::string when = minuteText(w_.minuteOf(k)) + " on " + dayText(d);
    if (t + w_.zone().offsetAt(t) != wall) {
        line.reason = DueTime::Reason::SkippedHour;
        line.note = when + " does not occur (the clocks go forward): due at " + at(t);
    } else {
        for (const long hours : {-26, 26}) {
            const std::time_t other = static_cast<std::time_t>(wall - w_.zone().offsetAt(wall + hours * 3600));
            if (other > t && other + w_.zone().offsetAt(other) == wall) {
                line.reason = DueTime::Reason::RepeatedHour;
                line.note = when + " occurs twice (the clocks go back): due at its first pass only";
            }
        }
    }
    add(std::move(line));
}

void Preview::holiday(sys_days d)
{
    const int lastSlot = w_.grid().count - 1;
    const int first = w_.firstSlotAfter(d, after_);
    const std::string holiday = dayText(d) + " is a holiday";
    if (!w_.slides()) {
        if (first >= 0)
            add({std::nullopt, fromTime(w_.slotAt(d, first)), DueTime::Reason::HolidaySkipped,
                 "passed over: " + holiday + " (SKIP_HOLIDAY = Y)"});
        return;
    }
    if (first >= 0 && first < lastSlot)
        add({std::nullopt, fromTime(w_.slotAt(d, first)), DueTime::Reason::SlidTooFar,
             "passed over: " + holiday + " and its times would slide past the day's next ones"});
    DueTime::Reason whyNot = DueTime::Reason::SlidTooFar;
    const std::time_t planned = w_.slotAt(d, lastSlot);
    if (const auto slidTo = w_.slid(d, &whyNot); slidTo && *slidTo > after_) {
        last_ = slidTo;
        add({fromTime(slidTo), fromTime(planned), DueTime::Reason::HolidaySlid,
             "slid from " + at(planned) + ", a holiday"});
    } else if (!slidTo && planned > after_) {
        add({std::nullopt, fromTime(planned), whyNot,
             "passed over: " + holiday +
                 (whyNot == DueTime::Reason::EndDate ? " and the next free day is past END_DATE"
                                                     : " and the next free day comes at or after the next due time")});
    }
}

void Preview::day(sys_days d)
{
    if (!dayMatches(w_.schedule(), d) && w_.schedule().type != 'O')
        return;
    if (w_.isHoliday(d)) {
        holiday(d);
        return;
    }
    const int first = w_.firstSlotAfter(d, after_);
    if (first < 0)
        return;
    for (int k = first; k < w_.grid().count && !full(); ++k)
        regular(d, k);
}

std::vector<DueTime> Preview::run()
{
    const Parsed& s = w_.schedule();
    if (s.type == 0 || count_ == 0)
        return {};
    if (s.type == 'O') {
        day(*s.startDate);
        return std::move(lines_);
    }
    const auto from = w_.zone().dayOf(after_);
    if (!from)
        return {};
    sys_days d = w_.firstDayToLook(*from);
    if (s.startDate && *s.startDate > d)
        d = *s.startDate;
    // Walks until the count is reached, the schedule ends, or a stretch of days gives no line at all.
    for (int quiet = 0; quiet < kMaxDaysWalked && !full(); ++quiet, d += days{1}) {
        if (s.endDate && d > *s.endDate) {
            add({std::nullopt, std::nullopt, DueTime::Reason::EndDate,
                 "no due time after END_DATE " + dayText(*s.endDate)});
            break;
        }
        const std::size_t before = lines_.size();
        day(d);
        if (lines_.size() != before)
            quiet = 0;
    }
    return std::move(lines_);
}

} // namespace

Frame frameOf(const Parsed& schedule, const Zone& defaultZone, const Calendar* holidays)
{
    return {schedule.zone ? *schedule.zone : defaultZone, holidays};
}

const Calendar* Calendars::find(std::string_view name) const
{
    const auto it = byName.find(name.empty() ? std::string_view(kDefault) : name);
    return it == byName.end() ? nullptr : &it->second;
}

Frame frameOf(const Parsed& schedule, const Calendars& calendars)
{
    const bool holidays = schedule.skipHoliday || schedule.slideHoliday;
    return frameOf(schedule, calendars.defaultZone, holidays ? calendars.find(schedule.calendar) : nullptr);
}

std::optional<TimePoint> nextDueTime(const Parsed& schedule, const Frame& frame, TimePoint after)
{
    return fromTime(Walk(schedule, frame).next(toTime(after)));
}

std::optional<TimePoint> latestDueTime(const Parsed& schedule, const Frame& frame, TimePoint lower, TimePoint upper)
{
    return fromTime(Walk(schedule, frame).latest(toTime(lower), toTime(upper)));
}

std::vector<DueTime> previewDueTimes(const Parsed& schedule, const Frame& frame, TimePoint after, int count)
{
    const Walk walk(schedule, frame);
    return Preview(walk, toTime(after), count).run();
}

const char* reasonName(DueTime::Reason reason)
{
    switch (reason) {
    case DueTime::Reason::Regular:
        return "regular";
    case DueTime::Reason::HolidaySlid:
        return "holiday-slid";
    case DueTime::Reason::HolidaySkipped:
        return "holiday-skipped";
    case DueTime::Reason::SlidTooFar:
        return "holiday-slid-past-next";
    case DueTime::Reason::SkippedHour:
        return "dst-skipped-hour";
    case DueTime::Reason::RepeatedHour:
        return "dst-repeated-hour";
    case DueTime::Reason::Skip:
        return "skip";
    case DueTime::Reason::EndDate:
        return "end-date";
    }
    return "regular";
}

} // namespace schedule
