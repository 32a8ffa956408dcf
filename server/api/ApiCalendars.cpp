// Holiday calendars, the jobs' default time zone and a job's next due times: calendars are made, read,
// changed (days added and removed, iCalendar feeds imported) and deleted by operators; every write tells
// the scheduler, which reads them again.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <sstream>

#include "protocol/Protocol.h"
#include "server/api/Api.h"
#include "server/schedule/DueTimes.h"

namespace zarnexd {
namespace {
using namespace protocol;
using namespace api;
namespace f = protocol::field;
using schedule::Calendar;

// Counted in bytes by calendarNameOk(). The refusal in createCalendar() spells the number out as
// text, so the two must change together.
constexpr std::size_t kMaxCalendarName = 64;
// The highest count jobNext() accepts, which bounds the work and the answer size of one preview.
constexpr int kMaxPreview = 1000;
// An imported feed's recurrences are expanded from the start of last year through this many years ahead.
constexpr int kImportYearsAhead = 10;

// A name must hold at least one character, which keeps it distinct from the empty CALENDAR that
// stands for the default calendar. The cast to unsigned char is needed because std::isalnum is
// undefined for negative values, which bytes above 127 are where char is signed.
bool calendarNameOk(std::string_view name)
{
    return !name.empty() && name.size() <= kMaxCalendarName && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
}

HttpResponse noCalendar(std::string_view name)
{
    return refusal(404, "no calendar named " + inQuotes(name) + " (zarnexctl calendar list shows them)");
}

// Days of a text, written YYYY-MM-DD and parted by spaces or commas.
Result<std::vector<std::string>> daysOf(const std::string& text)
{
    // Two passes split the text: getline cuts at commas, then >> cuts each piece at whitespace. So
    // "2025-01-01, 2025-01-02 2025-01-03" gives three days, while doubled commas and an empty text
    // add nothing. The first word that is no day fails the whole text, so no caller gets a partial
    // list.
    std::vector<std::string> out;
    std::string word;
    std::istringstream in(text);
    while (std::getline(in, word, ',')) {
        std::istringstream words(word);
        std::string day;
        while (words >> day) {
            const auto d = Calendar::parseDay(day);
            if (!d)
                return fail(kInvalidValue, inQuotes(day) + " is not a day (YYYY-MM-DD)");
            // Written back from the parsed day rather than copied from the input, so what goes to
            // the store is in dayText()'s form.
            out.push_back(Calendar::dayText(*d));
        }
    }
    return out;
}

// A field that is absent or empty gives the fallback; text that is present but no day is an error
// and never falls back silently.
Result<Calendar::Day> dayOrDefault(const Body& body, std::string_view name, Calendar::Day fallback)
{
    auto text = body.text(name, "");
    if (!text)
        return text.error();
    if (text->empty())
        return fallback;
    const auto d = Calendar::parseDay(*text);
    if (!d)
        return fail(kInvalidValue, std::string(name) + " " + inQuotes(*text) + " is not a day (YYYY-MM-DD)");
    return *d;
}

// Both times of a line are optional: without `at`, the text is empty and at_ms is null, so a
// client can tell "no time" from the epoch, which is 0. Texts are written in the zone passed in;
// at_ms does not depend on it.
json dueLine(const schedule::DueTime& line, const schedule::Zone& zone)
{
    auto ms = [](schedule::TimePoint t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    };
    json j{{"reason", schedule::reasonName(line.reason)}, {"note", line.note}};
    j["at"] = line.at ? zone.format(*line.at, true) : std::string();
    j["at_ms"] = line.at ? json(ms(*line.at)) : json(nullptr);
    j["planned"] = line.planned ? zone.format(*line.planned, true) : std::string();
    return j;
}
} // namespace

// A job without CALENDAR, with an empty one or with the default's name passes without a lookup, so
// the default need not exist as a calendar.
Status Api::calendarKnown(const Properties& job)
{
    const auto it = job.find("CALENDAR");
    if (it == job.end() || it->second.empty() || it->second == schedule::Calendars::kDefault)
        return {};
    // The scheduler's calendars in memory are asked first; the store is read only when the name is
    // not among them.
    if (scheduling_.calendars()->byName.count(it->second))
        return {};
    // Made through another server a moment ago, perhaps: the store has the last word.
    for (const auto& c : store_.calendars())
        if (c.name == it->second)
            return {};
    return fail(kInvalidValue, "CALENDAR " + inQuotes(it->second) +
                                   " names no calendar (zarnexctl calendar list shows them; an empty CALENDAR "
                                   "is the calendar named default)");
}

HttpResponse Api::listCalendars(const Call&)
{
    json list = json::array();
    for (const auto& c : store_.calendars()) {
        json item{{"name", c.name}, {"days", c.days.size()}};
        // First and last are the ends of the list as the store gives it, so they are the earliest
        // and latest day only while the store returns days in order. A calendar without days gives
        // two empty texts.
        item["first"] = c.days.empty() ? std::string() : c.days.front();
        item["last"] = c.days.empty() ? std::string() : c.days.back();
        list.push_back(std::move(item));
    }
    return ok(json{{"calendars", std::move(list)}});
}

HttpResponse Api::createCalendar(const Call& c)
{
    auto body = Body::parse(c.http.body, false);
    if (!body)
        return failure(body.error());
    auto name = body->text(f::kName);
    if (!name)
        return failure(name.error());
    if (!calendarNameOk(*name))
        return failure(kInvalidValue, "a calendar's name is 1 to 64 letters, digits, '-', '_' or '.', not " +
                                          inQuotes(*name));
    // The store itself reports a name already taken, so no separate lookup comes before the write.
    // The scheduler is told only after the calendar was made.
    if (!store_.createCalendar(*name))
        return failure(kInvalidValue, "a calendar named " + inQuotes(*name) + " exists already");
    scheduling_.calendarsChanged();
    return ok(json{{"name", *name}});
}

HttpResponse Api::getCalendar(const Call& c)
{
    const std::string name(c.params.at(0));
    for (auto& cal : store_.calendars())
        if (cal.name == name)
            return ok(json{{"name", name}, {"days", std::move(cal.days)}});
    return noCalendar(name);
}

// The jobs are searched before the calendar is looked for, so a name that jobs use but no calendar
// has gets the refusal with their ids, not a 404.
HttpResponse Api::deleteCalendar(const Call& c)
{
    const std::string name(c.params.at(0));
    // A job that names the calendar would lose its holidays without a word.
    std::vector<std::string> users;
    // CALENDAR is the only column asked for, hence values[0]. At most five ids are collected,
    // enough to point at the jobs without an answer that grows with their number.
    store_.listEach({"CALENDAR"}, [&](const ListedRow& row) {
        if (row.values[0] == name && users.size() < 5)
            users.push_back(std::to_string(row.id));
    });
    if (!users.empty()) {
        std::string ids;
        for (const auto& id : users)
            ids += (ids.empty() ? "" : ", ") + id;
        return failure(kInvalidValue, "calendar " + inQuotes(name) + " is named by jobs (ids " + ids +
                                          "); change their CALENDAR first");
    }
    if (!store_.deleteCalendar(name))
        return noCalendar(name);
    scheduling_.calendarsChanged();
    return ok(json{{"name", name}, {"deleted", true}});
}

HttpResponse Api::changeCalendarDays(const Call& c)
{
    const std::string name(c.params.at(0));
    auto body = Body::parse(c.http.body, false);
    if (!body)
        return failure(body.error());
    CalendarChange change;
    // Each field is paired with the list it fills, and a missing field leaves its list empty. Both
    // are parsed before the store is called, so a bad day in "remove" also keeps the days in "add"
    // from being written.
    for (auto [field, days] : {std::pair{"add", &change.add}, std::pair{"remove", &change.remove}}) {
        auto text = body->text(field, "");
        if (!text)
            return failure(text.error());
        auto parsed = daysOf(*text);
        if (!parsed)
            return failure(parsed.error());
        *days = std::move(*parsed);
    }
    if (!store_.changeCalendar(name, change))
        return noCalendar(name);
    scheduling_.calendarsChanged();
    // The counts are of the days listed in the request, with a day written twice counted twice.
    return ok(json{{"name", name}, {"added", change.add.size()}, {"removed", change.remove.size()}});
}

HttpResponse Api::importCalendar(const Call& c)
{
    const std::string name(c.params.at(0));
    auto body = Body::parse(c.http.body, false);
    if (!body)
        return failure(body.error());
    auto ics = body->text("ics");
    if (!ics)
        return failure(ics.error());
    auto replace = body->flag("replace", false);
    if (!replace)
        return failure(replace.error());
    using namespace std::chrono;
    // The year comes from the clock's day with no time zone applied. With a current year of 2025,
    // the defaults below are 2024-01-01 and 2035-12-31.
    const year thisYear = year_month_day{floor<days>(scheduling_.now())}.year();
    auto from = dayOrDefault(*body, "from", sys_days{(thisYear - years{1}) / January / 1});
    auto to = dayOrDefault(*body, "to", sys_days{(thisYear + years{kImportYearsAhead}) / December / 31});
    if (!from || !to)
        return failure(!from ? from.error() : to.error());
    // Equal days pass as a range of one day. A "from" later than the default end, sent without a
    // "to", is refused here too.
    if (*to < *from)
        return failure(kInvalidValue, "the import's range ends before it begins");
    Calendar read;
    // The returned value is the problem, if there is one; success gives nothing back and leaves
    // the days in `read`.
    if (auto bad = Calendar::fromICalendar(*ics, *from, *to, read))
        return failure(kInvalidValue, "the iCalendar feed was not imported: " + *bad);
    CalendarChange change;
    // The flag goes to the store in the same change as the new days, so there is no separate
    // clearing call here.
    change.replace = *replace;
    for (const auto d : read.days())
        change.add.push_back(Calendar::dayText(d));
    if (!store_.changeCalendar(name, change))
        return noCalendar(name);
    scheduling_.calendarsChanged();
    // The range is given back as used, so a caller who left out an end sees which default applied.
    return ok(json{{"name", name}, {"imported", change.add.size()}, {"from", Calendar::dayText(*from)},
                   {"to", Calendar::dayText(*to)}});
}

HttpResponse Api::getTimeZone(const Call&)
{
    const auto cals = scheduling_.calendars();
    // The stored setting stands beside the name of the zone the scheduler's calendars hold.
    return ok(json{{"value", store_.setting(Store::kZoneSetting)}, {"in_use", cals->defaultZone.name()}});
}

HttpResponse Api::setTimeZone(const Call& c)
{
    auto value = Body::onlyText(c.http.body, f::kValue);
    if (!value)
        return failure(value.error());
    // An empty value is stored without a lookup. For any other, `z` only receives the zone found
    // and is then dropped; what counts is whether find() returns a problem.
    if (!value->empty()) {
        schedule::Zone z = schedule::Zone::local();
        if (auto bad = schedule::Zone::find(*value, z))
            return failure(kInvalidValue, "the time zone " + *bad);
    }
    // Stored before the scheduler is told, since it reads the setting again on that call.
    store_.setSetting(Store::kZoneSetting, *value);
    scheduling_.calendarsChanged();
    return ok(json{{"value", *value}});
}

HttpResponse Api::jobNext(const Call& c)
{
    auto id = parseId(c.params.at(0));
    // An id that does not parse and an id without a job both end as the same "no such job" answer.
    auto props = id ? store_.properties(*id) : std::nullopt;
    if (!props)
        return failure(kNoSuchJob, "no job with id " + inQuotes(c.params.at(0)));
    int count = 10;
    if (auto it = c.target.query.find("count"); it != c.target.query.end() && !it->second.empty()) {
        // The range check comes before the cast, so the value fits an int. An absent or empty
        // count keeps the 10 above.
        const auto n = parseId(it->second);
        if (!n || *n < 1 || *n > kMaxPreview)
            return failure(kBadRequest, "the query count must be a whole number from 1 to " +
                                            std::to_string(kMaxPreview));
        count = static_cast<int>(*n);
    }
    schedule::Parsed p;
    if (Status s = schedule::validate(*props, p); !s)
        return failure(s.error());
    // Taken once, so the zone and the holidays behind this preview come from the same state of the
    // calendars.
    const auto cals = scheduling_.calendars();
    const schedule::Frame frame = schedule::frameOf(p, *cals);
    json lines = json::array();
    // A disabled job still answers with success, with an empty "due" list and "disabled" true to
    // explain it.
    if (!p.disabled)
        for (const auto& line : schedule::previewDueTimes(p, frame, scheduling_.now(), count))
            lines.push_back(dueLine(line, frame.zone));
    // The calendar is named only when the job skips or slides on holidays; otherwise the field is
    // empty, even if the job has a CALENDAR.
    const bool holidays = p.skipHoliday || p.slideHoliday;
    return ok(json{{"id", std::to_string(*id)},
                   {"time_zone", frame.zone.isLocal() ? std::string("local") : frame.zone.name()},
                   {"calendar", holidays ? (p.calendar.empty() ? std::string("default") : p.calendar) : ""},
                   {"disabled", p.disabled},
                   {"due", std::move(lines)}});
}

} // namespace zarnexd
