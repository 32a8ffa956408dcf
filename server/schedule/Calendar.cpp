/*
 * Keeps a calendar as a sorted vector of days and fills it from iCalendar text through libical. An
 * import parses the text, then takes each event through the same steps: look for parse errors,
 * work out its length in days, collect the first day of each occurrence, leave out the excluded
 * ones and cut the rest to the range. The days of all events are sorted and freed of repeats only
 * at the end. Errors travel up as text, with nullopt for success, and the target calendar is
 * replaced only when every event was read.
 */
#include "server/schedule/Calendar.h"

#include <libical/ical.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace schedule {
namespace {

using namespace std::chrono;
using Day = Calendar::Day;

// Recurrences looked at for one rule; a rule past it within the range repeats far faster than holidays do.
constexpr int kMaxRecurrences = 200000;
// The longest event: a holiday that lasts longer is a mistake in the feed, not a holiday.
constexpr int kMaxEventDays = 366;

// Freeing the root frees the components inside it, so event pointers taken from it are borrowed
// and must not outlive it.
struct ComponentFree {
    void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};

// Takes the date as written and ignores time and zone: 20250101T230000Z stays 1 January. A date
// that does not exist, such as 30 February, gives nullopt.
std::optional<Day> dayOf(const icaltimetype& t)
{
    if (icaltime_is_null_time(t))
        return std::nullopt;
    const year_month_day ymd{year{t.year}, month{static_cast<unsigned>(t.month)}, day{static_cast<unsigned>(t.day)}};
    return ymd.ok() ? std::optional<Day>(sys_days{ymd}) : std::nullopt;
}

std::string labelOf(icalcomponent* event, int index)
{
    if (const char* summary = icalcomponent_get_summary(event); summary && *summary)
        return "event \"" + std::string(summary) + "\"";
    if (const char* uid = icalcomponent_get_uid(event); uid && *uid)
        return "event " + std::string(uid);
    return "event " + std::to_string(index);
}

// A parse error the reader left in the event about a property the dates come from.
std::optional<std::string> dateError(icalcomponent* event)
{
    // libical does not fail on a property it cannot parse but leaves an X-LIC-ERROR property in
    // its place. Without this check an event with a broken RRULE would pass as one that does not
    // repeat.
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_XLICERROR_PROPERTY); p;
         p = icalcomponent_get_next_property(event, ICAL_XLICERROR_PROPERTY)) {
        const std::string text = icalproperty_get_xlicerror(p) ? icalproperty_get_xlicerror(p) : "";
        for (const char* name : {"DTSTART", "DTEND", "DURATION", "RRULE", "RDATE", "EXDATE"})
            if (text.find(name) != std::string::npos)
                return text;
    }
    return std::nullopt;
}

// How many days one occurrence covers: DTEND is the first day after a whole-day event, and a timed event
// covers each day it touches.
int lengthOf(icalcomponent* event, Day first)
{
    const icaltimetype end = icalcomponent_get_dtend(event);
    const auto last = dayOf(end);
    if (!last)
        return 1;
    // A whole-day event from 24 December with DTEND 27 December gives 3. A timed one from 24
    // December 18:00 to 25 December 02:00 gives 1, plus 1 for the day it runs into; if it ends at
    // 00:00 it stays 1. An end on or before the start still counts as one day.
    int n = static_cast<int>((*last - first).count());
    if (!end.is_date && (end.hour != 0 || end.minute != 0 || end.second != 0))
        ++n;
    return std::max(n, 1);
}

// The first day of each occurrence that may touch [from, to]: DTSTART, the RRULEs' and the RDATEs'.
std::optional<std::string> startsOf(icalcomponent* event, const icaltimetype& start, Day from, Day to, int length,
                                    std::vector<Day>& starts)
{
    // The caller must have checked that start is a real date, as the result is used without a
    // test.
    const Day first = *dayOf(start);
    // Added even when it lies outside the range or the rule yields it again: readEvent cuts to the
    // range, and the import removes repeats.
    starts.push_back(first);
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY); p;
         p = icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY)) {
        const icalrecurrencetype rule = icalproperty_get_rrule(p);
        std::unique_ptr<icalrecur_iterator, decltype(&icalrecur_iterator_free)> it(icalrecur_iterator_new(rule, start),
                                                                                   &icalrecur_iterator_free);
        if (!it)
            return std::string("its RRULE cannot be read");
        for (int n = 0;; ++n) {
            const auto d = dayOf(icalrecur_iterator_next(it.get()));
            // Recurrences come in ascending order, so the first one past the range ends the loop.
            // A null time means the rule itself has run out.
            if (!d || *d > to)
                break;
            // The count starts at DTSTART, so a daily rule reaches it only after some 547 years.
            if (n >= kMaxRecurrences)
                return "its RRULE repeats more than " + std::to_string(kMaxRecurrences) +
                       " times in the range: holidays repeat daily at the most";
            // An occurrence that starts before the range may still reach into it: with from on 1
            // January, a 3-day event starting 30 December ends on 1 January and is kept.
            if (*d + days{length - 1} >= from)
                starts.push_back(*d);
        }
    }
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
        const icaldatetimeperiodtype r = icalproperty_get_rdate(p);
        // An RDATE holds either a time or a period; the unused time is null, and of a period only
        // the start counts.
        const auto d = dayOf(icaltime_is_null_time(r.time) ? r.period.start : r.time);
        if (!d)
            return std::string("an RDATE is not a date");
        starts.push_back(*d);
    }
    return std::nullopt;
}

// The days of one event within [from, to], appended to `out`.
std::optional<std::string> readEvent(icalcomponent* event, Day from, Day to, std::vector<Day>& out)
{
    if (auto bad = dateError(event))
        return bad;
    const icaltimetype start = icalcomponent_get_dtstart(event);
    const auto first = dayOf(start);
    if (!first)
        return std::string("it has no DTSTART date");
    const int length = lengthOf(event, *first);
    if (length > kMaxEventDays)
        return "it lasts " + std::to_string(length) + " days, more than a year";
    std::vector<Day> starts;
    if (auto bad = startsOf(event, start, from, to, length, starts))
        return bad;
    std::vector<Day> excluded;
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY))
        if (const auto d = dayOf(icalproperty_get_exdate(p)))
            excluded.push_back(*d);
    for (const Day s : starts) {
        // An EXDATE is matched against the first day and removes the whole occurrence: a 3-day
        // event starting on that date loses all 3 days, while an EXDATE on its second day removes
        // nothing.
        if (std::find(excluded.begin(), excluded.end(), s) != excluded.end())
            continue;
        for (int i = 0; i < length; ++i)
            if (const Day d = s + days{i}; d >= from && d <= to)
                out.push_back(d);
        if (out.size() > Calendar::kMaxImportedDays * 2)
            break; // repeats are removed later; the count is checked then
    }
    return std::nullopt;
}

} // namespace

bool Calendar::add(Day d)
{
    // Finds the day itself or the place where inserting it keeps days_ sorted, which the binary
    // search in contains relies on.
    const auto it = std::lower_bound(days_.begin(), days_.end(), d);
    if (it != days_.end() && *it == d)
        return false;
    days_.insert(it, d);
    return true;
}

bool Calendar::remove(Day d)
{
    const auto it = std::lower_bound(days_.begin(), days_.end(), d);
    if (it == days_.end() || *it != d)
        return false;
    days_.erase(it);
    return true;
}

bool Calendar::contains(Day d) const
{
    return std::binary_search(days_.begin(), days_.end(), d);
}

std::optional<std::string> Calendar::fromICalendar(std::string_view text, Day from, Day to, Calendar& out)
{
    if (to < from)
        return std::string("the range of an import ends before it starts");
    // The parser needs a text that ends in a null character, which a string_view does not promise.
    const std::string owned(text);
    std::unique_ptr<icalcomponent, ComponentFree> root(icalparser_parse_string(owned.c_str()));
    if (!root || (icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT &&
                  icalcomponent_isa(root.get()) != ICAL_VEVENT_COMPONENT))
        return std::string("not an iCalendar text (BEGIN:VCALENDAR ... END:VCALENDAR)");
    std::vector<icalcomponent*> events;
    if (icalcomponent_isa(root.get()) == ICAL_VEVENT_COMPONENT)
        events.push_back(root.get());
    for (icalcomponent* e = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT); e;
         e = icalcomponent_get_next_component(root.get(), ICAL_VEVENT_COMPONENT))
        events.push_back(e);
    std::vector<Day> found;
    for (std::size_t i = 0; i < events.size(); ++i)
        if (auto bad = readEvent(events[i], from, to, found))
            return labelOf(events[i], static_cast<int>(i) + 1) + ": " + *bad;
    std::sort(found.begin(), found.end());
    // unique removes only neighbouring repeats, so the sort must come first.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (found.size() > kMaxImportedDays)
        return "the feed marks more than " + std::to_string(kMaxImportedDays) + " days in the range";
    // Replaces the days the calendar had; they are not merged with the new ones.
    out.days_ = std::move(found);
    return std::nullopt;
}

std::optional<Day> Calendar::parseDay(std::string_view text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    int parts[3] = {0, 0, 0};
    // Start and length of the year, month and day. Reading digit by digit refuses signs and
    // spaces; "2025" builds up as 2, 20, 202, 2025.
    const std::size_t at[3][2] = {{0, 4}, {5, 2}, {8, 2}};
    for (int i = 0; i < 3; ++i)
        for (std::size_t k = 0; k < at[i][1]; ++k) {
            const char c = text[at[i][0] + k];
            if (c < '0' || c > '9')
                return std::nullopt;
            parts[i] = parts[i] * 10 + (c - '0');
        }
    const year_month_day ymd{year{parts[0]}, month{static_cast<unsigned>(parts[1])},
                             day{static_cast<unsigned>(parts[2])}};
    // The year 0 needs its own test because chrono accepts it. ok() refuses days such as
    // 2023-02-29.
    if (parts[0] < 1 || !ymd.ok())
        return std::nullopt;
    return sys_days{ymd};
}

std::string Calendar::dayText(Day d)
{
    const year_month_day ymd{d};
    char buf[16];
    // Padding with zeros gives the fixed width parseDay expects: 3 April of the year 33 becomes
    // 0033-04-03.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

} // namespace schedule
