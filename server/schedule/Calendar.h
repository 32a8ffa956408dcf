#pragma once
// A holiday calendar: a set of days, as a value. Days are calendar dates with no zone: a job reads them on
// its own zone's clock (a holiday is the whole of that day there). Made by hand (add, remove) or read from
// an iCalendar file (RFC 5545: each VEVENT's dates, its RRULE and RDATE recurrences, less its EXDATEs).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace schedule {

class Calendar {
public:
    using Day = std::chrono::sys_days;

    Calendar() = default;

    bool add(Day d);    // false when it was already there
    bool remove(Day d); // false when it was not there
    bool contains(Day d) const;
    bool empty() const { return days_.empty(); }
    std::size_t size() const { return days_.size(); }
    const std::vector<Day>& days() const { return days_; } // earliest first
    friend bool operator==(const Calendar&, const Calendar&) = default;

    // The holidays of an iCalendar text from `from` to `to` (both days included): every day an event covers
    // (DTSTART up to DTEND or DURATION, one day when neither is given), each recurrence of its RRULE and
    // RDATE expanded over the range, its EXDATE days left out. A text that is not iCalendar, or an event the
    // reader cannot use (no DTSTART, a rule without end that repeats faster than daily...), gives a text
    // saying which in `error` and no days: an import never keeps half of a feed.
    static std::optional<std::string> fromICalendar(std::string_view text, Day from, Day to, Calendar& out);

    // A day written YYYY-MM-DD (a real date, years 1 to 9999); nullopt for anything else.
    static std::optional<Day> parseDay(std::string_view text);
    // The same day written back as YYYY-MM-DD.
    static std::string dayText(Day d);

    // Most days one import keeps, so a rule like FREQ=DAILY over centuries cannot fill the memory.
    static constexpr std::size_t kMaxImportedDays = 100000;

private:
    std::vector<Day> days_; // sorted, no repeats
};

} // namespace schedule
