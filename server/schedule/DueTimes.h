#pragma once
// When a job is due: its schedule (Parsed) laid on the clock of its zone, with its holidays passed over
// (SKIP_HOLIDAY = Y) or slid to the next free day (SLIDE_HOLIDAY = Y); and a preview of the next due times
// that says why each one moved or was passed over. SKIP and DISABLED are the callers' business.
//
// Sliding: a due time on a holiday moves to the next day that is not a holiday (and, for a schedule of
// Monday-to-Friday days only, not a Saturday or Sunday either), at the same time of day. A slid time
// stands only when it comes before the schedule's next regular due time; otherwise it is passed over and
// that next time stands for it, so a job never runs twice for one slot and its times stay in order. An
// interval job's grid therefore never slides (the next slot always comes first), nor does a daily job's
// time (it meets the next day's), and a slid time past END_DATE is passed over too. With both
// SKIP_HOLIDAY and SLIDE_HOLIDAY set, the holiday is passed over.

#include "server/schedule/Calendar.h"
#include "server/schedule/Schedule.h"
#include "server/schedule/Zone.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace schedule {

// What a job's times are computed in.
struct Frame {
    Zone zone = Zone::local();          // the job's zone
    const Calendar* holidays = nullptr; // the job's calendar; nullptr: no holidays
};
// A job's frame: the zone of its TIME_ZONE, else `defaultZone`, and `holidays`.
Frame frameOf(const Parsed& schedule, const Zone& defaultZone, const Calendar* holidays);

// What a server computes every job's times in: the jobs' default zone and the holiday calendars by name.
struct Calendars {
    static constexpr const char* kDefault = "default"; // the calendar of an empty CALENDAR

    Zone defaultZone = Zone::local();
    std::map<std::string, Calendar, std::less<>> byName;

    // The calendar a job names (`name`, or `default` when empty); nullptr when there is none of that name.
    const Calendar* find(std::string_view name) const;
};
// A job's frame among `calendars`: the zone of its TIME_ZONE, else the default zone; with SKIP_HOLIDAY or
// SLIDE_HOLIDAY the calendar it names (none when no calendar has that name: an empty `default`).
Frame frameOf(const Parsed& schedule, const Calendars& calendars);

// The first due time strictly after `after`, or nullopt (none, or beyond the clock's range).
std::optional<TimePoint> nextDueTime(const Parsed& schedule, const Frame& frame, TimePoint after);
// The latest due time in (lower, upper], or nullopt.
std::optional<TimePoint> latestDueTime(const Parsed& schedule, const Frame& frame, TimePoint lower, TimePoint upper);

// One line of a preview.
struct DueTime {
    enum class Reason {
        Regular,        // due at the schedule's own time
        HolidaySlid,    // moved from `planned`, a holiday, to `at`
        HolidaySkipped, // passed over: a holiday with SKIP_HOLIDAY = Y
        SlidTooFar,     // passed over: a holiday whose free day comes at or after the next due time
        SkippedHour,    // the wall time does not occur (clocks forward): due at the change
        RepeatedHour,   // the wall time occurs twice (clocks back): due at its first pass
        Skip,           // passed over: SKIP = Y
        EndDate,        // passed over, or the last line: past END_DATE
    };
    std::optional<TimePoint> at;      // when the job is due; empty when passed over, and on the END_DATE line
    std::optional<TimePoint> planned; // where the schedule itself put it, when that differs or is passed over
    Reason reason = Reason::Regular;
    std::string note; // for operators, in the job's zone: "slid from 2027-01-01 09:00, a holiday"
};
// The next `count` due times after `after`, each with the lines passed over before it; an END_DATE line
// ends it when the schedule ends first. With SKIP = Y in `schedule` the first due time is passed over.
std::vector<DueTime> previewDueTimes(const Parsed& schedule, const Frame& frame, TimePoint after, int count);
// Short names of the reasons, for the API and zarnexctl ("regular", "holiday-slid", ...).
const char* reasonName(DueTime::Reason reason);

} // namespace schedule
