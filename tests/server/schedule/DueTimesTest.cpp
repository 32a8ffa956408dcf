// Due times with holidays and time zones: SKIP_HOLIDAY, SLIDE_HOLIDAY, the first business day, jobs in
// three zones across both changes of the clocks in 2027, and the preview with its reasons. Expected
// instants are written in UTC, worked out by hand from each zone's offsets.
#include "server/schedule/DueTimes.h"
#include "server/schedule/Calendar.h"
#include "server/schedule/Schedule.h"

#include "tests/server/schedule/TestTimes.h"

#include <gtest/gtest.h>

#include "protocol/Protocol.h"

#include <cctype>
#include <vector>

namespace schedule {
namespace {
// The refusal's text, or nullopt when the job is accepted; a refusal is always kInvalidValue.
std::optional<std::string> refusal(const zarnexd::Status& s)
{
    // A Status tests true when it carries no error, so error() is read only past this return.
    if (s)
        return std::nullopt;
    // EXPECT rather than ASSERT, because the ASSERT macros need a function that returns void. A
    // wrong code marks the test failed, and the text still goes back for the caller's own
    // comparison.
    EXPECT_EQ(s.error().code, protocol::kInvalidValue);
    return s.error().message;
}


using namespace schedule::test;
using std::chrono::sys_days;
using std::chrono::year;

// Gives the date as a day count, the form Calendar::add takes here. A day past the end of its
// month is not refused but carries over: day(2027, 4, 31) would be 1 May.
sys_days day(int y, unsigned m, unsigned d)
{
    return sys_days{year{y} / std::chrono::month{m} / std::chrono::day{d}};
}

// Zone::find fills the zone it is handed and returns nullopt on success, so there must be a Zone
// to start from. An unknown name fails the test without stopping it, and the zone is returned all
// the same.
Zone zone(std::string_view name)
{
    Zone z = Zone::local();
    const auto bad = Zone::find(name, z);
    EXPECT_EQ(bad, std::nullopt) << name;
    return z;
}

// An empty list gives a calendar without holidays, which is still passed by address, unlike the
// nullptr of the zone tests.
Calendar calendarOf(const std::vector<sys_days>& days)
{
    Calendar c;
    for (const sys_days d : days)
        c.add(d);
    return c;
}

// Lays more over a copy of job, so the shared constants below stay as they are. Where both have a
// key, more wins: this is how one case turns SLIDE_HOLIDAY of firstWeekday back to N.
Properties with(Properties job, const Properties& more)
{
    // Assigning through [] replaces a value that is already there; insert would keep the old one.
    for (const auto& [k, v] : more)
        job[k] = v;
    return job;
}

// googletest takes only letters, digits and underscores in the name of a parameterised case, and
// the names must differ within one instantiation. "both flags: passed over" becomes
// "both_flags__passed_over", so two labels that differ only in punctuation would clash.
std::string caseName(const char* what)
{
    std::string n = what;
    // By reference, so the change lands in n. The cast below is needed because isalnum is
    // undefined for a negative char.
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

// The base of the holiday cases: 09:00 in Berlin is 08:00 UTC in winter and 07:00 UTC in summer.
// It must stay above the constants built from it, as globals of one source file are initialised in
// the order they are written.
const Properties berlin{{"TIME_ZONE", "Europe/Berlin"}, {"START_TIME", "09:00"}};
const Properties mondays = with(berlin, {{"SCHEDULE_TYPE", "W"}, {"MONDAY", "Y"}});
const Properties fridays = with(berlin, {{"SCHEDULE_TYPE", "W"}, {"FRIDAY", "Y"}});
const Properties saturdays = with(berlin, {{"SCHEDULE_TYPE", "W"}, {"SATURDAY", "Y"}});
const Properties daily = with(berlin, {{"SCHEDULE_TYPE", "D"}});
// Holds the flag alone and no schedule, so it is of use only when laid over one of the jobs above.
const Properties slide{{"SLIDE_HOLIDAY", "Y"}};
const Properties skipHoliday{{"SKIP_HOLIDAY", "Y"}};
// The sample definition's schedule: the first weekday of every month, sliding over holidays.
const Properties firstWeekday = with(berlin, {{"SCHEDULE_TYPE", "M"},
                                              {"MONTHLY_TYPE", "T"},
                                              {"DAY_NUMBER", "First"},
                                              {"DAY_NAME", "Weekday"},
                                              {"SLIDE_HOLIDAY", "Y"}});

// One row of the holiday tables. The search starts strictly after the instant in after, and an
// empty next means that no due time is expected.
struct HolidayCase {
    const char* what;
    Properties job;
    std::vector<sys_days> holidays;
    TimePoint after;
    std::optional<TimePoint> next;
};

class Holidays : public ::testing::TestWithParam<HolidayCase> {};

// The next due time, and the catch-up's view of the same: the latest due time in (after, next] is next,
// and none comes before it.
TEST_P(Holidays, MoveOrPassOverTheDueTime)
{
    const HolidayCase& c = GetParam();
    // frameOf gets the address of this calendar, so it has to live as long as the frame made from
    // it further down.
    const Calendar holidays = calendarOf(c.holidays);
    // The job's own TIME_ZONE decides here, so the process's zone passed as the default has no
    // effect on the result.
    EXPECT_EQ(nextRun(c.job, c.after, Zone::local(), &holidays), c.next);
    Parsed p;
    // This one is an ASSERT: the frame and both window queries below work on the p that validate
    // fills, so going on after a refusal would test nothing.
    ASSERT_EQ(refusal(validate(c.job, p)), std::nullopt);
    const Frame frame = frameOf(p, Zone::local(), &holidays);
    // When no due time is expected, the window is 60 days long. For "slid past END_DATE" it runs
    // from 14 May to 13 July, so the Mondays after the end date have to stay silent as well.
    const TimePoint until = c.next.value_or(c.after + std::chrono::days{60});
    // The window includes its upper end, so one that ends exactly on the expected time must find
    // it.
    EXPECT_EQ(latestDueTime(p, frame, c.after, until), c.next);
    // Ending one second sooner must leave the window empty. This catches an extra run between
    // after and next, such as the holiday's own time coming up beside the slid one.
    EXPECT_EQ(latestDueTime(p, frame, c.after, until - std::chrono::seconds{1}), std::nullopt);
}

// Two rows need care. With Monday and Tuesday both set, the run of Monday 17 May slides onto
// Tuesday's own 07:00 UTC; asked from that instant, the answer is 24 May, so the two have become
// one run. In "seen from the last holiday it slid over", the planned Friday 24 December already
// lies before the start of the search, yet its slid run on the 28th is still ahead. A search that
// looked only at planned days after the start would miss it.
INSTANTIATE_TEST_SUITE_P(
    Table, Holidays,
    ::testing::Values(
        // Whit Monday, 17 May 2027 (summer time: 09:00 is 07:00 UTC).
        HolidayCase{"no flag runs on the holiday", mondays, {day(2027, 5, 17)}, utc(2027, 5, 14), utc(2027, 5, 17, 7)},
        HolidayCase{"skipped", with(mondays, skipHoliday), {day(2027, 5, 17)}, utc(2027, 5, 14), utc(2027, 5, 24, 7)},
        HolidayCase{
            "slid to the next day", with(mondays, slide), {day(2027, 5, 17)}, utc(2027, 5, 14), utc(2027, 5, 18, 7)},
        HolidayCase{"slid time still ahead on its day",
                    with(mondays, slide),
                    {day(2027, 5, 17)},
                    utc(2027, 5, 18, 6),
                    utc(2027, 5, 18, 7)},
        HolidayCase{
            "after the slid time", with(mondays, slide), {day(2027, 5, 17)}, utc(2027, 5, 18, 7), utc(2027, 5, 24, 7)},
        HolidayCase{"both flags: passed over",
                    with(mondays, {{"SLIDE_HOLIDAY", "Y"}, {"SKIP_HOLIDAY", "Y"}}),
                    {day(2027, 5, 17)},
                    utc(2027, 5, 14),
                    utc(2027, 5, 24, 7)},
        HolidayCase{"slid past END_DATE",
                    with(mondays, {{"SLIDE_HOLIDAY", "Y"}, {"END_DATE", "2027-05-17"}}),
                    {day(2027, 5, 17)},
                    utc(2027, 5, 14),
                    std::nullopt},
        HolidayCase{"slid onto END_DATE",
                    with(mondays, {{"SLIDE_HOLIDAY", "Y"}, {"END_DATE", "2027-05-18"}}),
                    {day(2027, 5, 17)},
                    utc(2027, 5, 14),
                    utc(2027, 5, 18, 7)},
        HolidayCase{"slid onto the next regular time runs once",
                    with(mondays, {{"SLIDE_HOLIDAY", "Y"}, {"TUESDAY", "Y"}}),
                    {day(2027, 5, 17)},
                    utc(2027, 5, 18, 7),
                    utc(2027, 5, 24, 7)},
        HolidayCase{"a daily time never slides",
                    with(daily, slide),
                    {day(2027, 5, 17)},
                    utc(2027, 5, 16, 8),
                    utc(2027, 5, 18, 7)},
        // Christmas Eve 2027 is a Friday (winter time: 09:00 is 08:00 UTC).
        HolidayCase{"weekday schedule slides over the weekend",
                    with(fridays, slide),
                    {day(2027, 12, 24)},
                    utc(2027, 12, 20),
                    utc(2027, 12, 27, 8)},
        HolidayCase{"and over the next holiday",
                    with(fridays, slide),
                    {day(2027, 12, 24), day(2027, 12, 27)},
                    utc(2027, 12, 20),
                    utc(2027, 12, 28, 8)},
        HolidayCase{"seen from the last holiday it slid over",
                    with(fridays, slide),
                    {day(2027, 12, 24), day(2027, 12, 27)},
                    utc(2027, 12, 27, 11),
                    utc(2027, 12, 28, 8)},
        HolidayCase{"weekend schedule slides onto a Sunday",
                    with(saturdays, slide),
                    {day(2027, 12, 25)},
                    utc(2027, 12, 20),
                    utc(2027, 12, 26, 8)},
        HolidayCase{"a one-time job slides",
                    with(berlin, {{"SCHEDULE_TYPE", "O"}, {"START_DATE", "2027-05-17"}, {"SLIDE_HOLIDAY", "Y"}}),
                    {day(2027, 5, 17)},
                    utc(2027, 5, 1),
                    utc(2027, 5, 18, 7)},
        HolidayCase{
            "an interval grid on a holiday is passed over",
            with(berlin, {{"SCHEDULE_TYPE", "I"}, {"INTERVAL", "60"}, {"END_TIME", "10:00"}, {"SLIDE_HOLIDAY", "Y"}}),
            {day(2027, 5, 17)},
            utc(2027, 5, 16, 8),
            utc(2027, 5, 18, 7)}),
    [](const auto& info) { return caseName(info.param.what); });

// The month is settled by the planned day, not by the day it slides to. Friday 1 January is a
// holiday and the weekend does not count, so January's run comes on Monday the 4th; asked from
// that run, the next is 1 February. In the same way December's last weekday, the 31st, runs on 3
// January 2028 and is still December's run.
INSTANTIATE_TEST_SUITE_P(
    FirstBusinessDay, Holidays,
    ::testing::Values(
        // 1 January 2027 is a Friday: the first business day is Monday the 4th.
        HolidayCase{
            "new year on the first weekday", firstWeekday, {day(2027, 1, 1)}, utc(2026, 12, 15), utc(2027, 1, 4, 8)},
        HolidayCase{"and the Monday after",
                    firstWeekday,
                    {day(2027, 1, 1), day(2027, 1, 4)},
                    utc(2026, 12, 15),
                    utc(2027, 1, 5, 8)},
        HolidayCase{"the month after", firstWeekday, {day(2027, 1, 1)}, utc(2027, 1, 4, 8), utc(2027, 2, 1, 8)},
        // May 2027 starts on a Saturday; Monday the 3rd is a bank holiday.
        HolidayCase{
            "a month starting on a weekend", firstWeekday, {day(2027, 5, 3)}, utc(2027, 4, 15), utc(2027, 5, 4, 7)},
        HolidayCase{"without sliding, the weekday itself",
                    with(firstWeekday, {{"SLIDE_HOLIDAY", "N"}}),
                    {day(2027, 1, 1)},
                    utc(2026, 12, 15),
                    utc(2027, 1, 1, 8)},
        // The last weekday of 2027 is Friday the 31st: it slides into the next year.
        HolidayCase{"last weekday slides into the next month",
                    with(firstWeekday, {{"DAY_NUMBER", "Last"}}),
                    {day(2027, 12, 31)},
                    utc(2027, 12, 15),
                    utc(2028, 1, 3, 8)}),
    [](const auto& info) { return caseName(info.param.what); });

// The time is a wall time in the named zone, while after and next are UTC instants. Here next is
// not optional, since each row expects a due time.
struct ZoneCase {
    const char* what;
    const char* zone;
    const char* time;
    const char* type;
    TimePoint after;
    TimePoint next;
};

class Zones : public ::testing::TestWithParam<ZoneCase> {};

// The job's TIME_ZONE wins over the default one, which is the process's own here: UTC.
TEST_P(Zones, ReadTheWallTimeInTheJobsZone)
{
    const ZoneCase& c = GetParam();
    Properties job{{"TIME_ZONE", c.zone}, {"SCHEDULE_TYPE", c.type}, {"START_TIME", c.time}};
    if (std::string_view(c.type) == "I")
        job["INTERVAL"] = "30";
    // If the default zone won, 09:00 in New York would come out as 09:00 UTC and not as 14:00 in
    // winter. The nullptr means there is no holiday calendar.
    EXPECT_EQ(nextRun(job, c.after, zone("UTC"), nullptr), c.next);
    // The same job without TIME_ZONE, in a default zone of that name.
    job.erase("TIME_ZONE");
    // The default zone now has to give the very same instant that TIME_ZONE gave above.
    EXPECT_EQ(nextRun(job, c.after, zone(c.zone), nullptr), c.next);
}

// A time in the skipped hour runs when the clocks have gone forward: 02:30 in New York on 14 March
// becomes 03:00 EDT, 07:00 UTC. A time in the repeated hour runs at its first pass only: 01:30 on
// 7 November is due at 05:30 UTC, and the next is 01:30 EST on the 8th, 06:30 UTC. Berlin's
// half-hour grid follows the same rule: after 02:30 CEST, 00:30 UTC, it waits for 03:00 CET, 02:00
// UTC, a pause of 90 minutes.
INSTANTIATE_TEST_SUITE_P(
    In2027, Zones,
    ::testing::Values(
        // New York: EST (-5) until 14 March 02:00, EDT (-4) until 7 November 02:00.
        ZoneCase{"new york winter", "America/New_York", "09:00", "D", utc(2027, 3, 13), utc(2027, 3, 13, 14)},
        ZoneCase{"new york summer", "America/New_York", "09:00", "D", utc(2027, 3, 14), utc(2027, 3, 14, 13)},
        ZoneCase{"new york skipped hour", "America/New_York", "02:30", "D", utc(2027, 3, 14), utc(2027, 3, 14, 7)},
        ZoneCase{"new york repeated hour first pass", "America/New_York", "01:30", "D", utc(2027, 11, 7),
                 utc(2027, 11, 7, 5, 30)},
        ZoneCase{"new york repeated hour runs once", "America/New_York", "01:30", "D", utc(2027, 11, 7, 5, 30),
                 utc(2027, 11, 8, 6, 30)},
        // Berlin: CET (+1) until 28 March 02:00, CEST (+2) until 31 October 03:00.
        ZoneCase{"berlin skipped hour", "Europe/Berlin", "02:30", "D", utc(2027, 3, 27, 12), utc(2027, 3, 28, 1)},
        ZoneCase{"berlin repeated hour", "Europe/Berlin", "02:30", "D", utc(2027, 10, 30, 12),
                 utc(2027, 10, 31, 0, 30)},
        ZoneCase{"berlin interval pauses in the repeated hour", "Europe/Berlin", "00:00", "I", utc(2027, 10, 31, 0, 30),
                 utc(2027, 10, 31, 2, 0)},
        // Sydney: AEDT (+11) until 4 April 03:00, AEST (+10) until 3 October 02:00.
        ZoneCase{"sydney repeated hour", "Australia/Sydney", "02:30", "D", utc(2027, 4, 3), utc(2027, 4, 3, 15, 30)},
        ZoneCase{"sydney after the change back", "Australia/Sydney", "02:30", "D", utc(2027, 4, 3, 15, 30),
                 utc(2027, 4, 4, 16, 30)},
        ZoneCase{"sydney skipped hour", "Australia/Sydney", "02:30", "D", utc(2027, 10, 2), utc(2027, 10, 2, 16)},
        ZoneCase{"sydney summer", "Australia/Sydney", "09:00", "D", utc(2027, 10, 3), utc(2027, 10, 3, 22)}),
    [](const auto& info) { return caseName(info.param.what); });

// A zone file lists its changes up to 2037; the rule at its end gives the later ones.
INSTANTIATE_TEST_SUITE_P(
    Beyond2037, Zones,
    ::testing::Values(
        ZoneCase{"berlin summer 2040", "Europe/Berlin", "09:00", "D", utc(2040, 7, 1), utc(2040, 7, 1, 7)},
        ZoneCase{"berlin winter 2040", "Europe/Berlin", "09:00", "D", utc(2040, 12, 1), utc(2040, 12, 1, 8)},
        ZoneCase{"new york summer 2045", "America/New_York", "09:00", "D", utc(2045, 7, 4), utc(2045, 7, 4, 13)},
        ZoneCase{"sydney summer 2050", "Australia/Sydney", "09:00", "D", utc(2050, 1, 10), utc(2050, 1, 10, 22)},
        // 2045's change in New York: the second Sunday of March, the 12th.
        ZoneCase{"new york skipped hour 2045", "America/New_York", "02:30", "D", utc(2045, 3, 12),
                 utc(2045, 3, 12, 7)}),
    [](const auto& info) { return caseName(info.param.what); });

// An empty error means the name is accepted; otherwise the refusal must match to the letter.
struct ZoneNameCase {
    const char* what;
    const char* value;
    std::optional<std::string> error;
};

class ZoneNames : public ::testing::TestWithParam<ZoneNameCase> {};

TEST_P(ZoneNames, AreCheckedWithTheSchedule)
{
    // The rest of the schedule is complete, so TIME_ZONE alone can be the cause of a refusal.
    EXPECT_EQ(refusal(validate({{"SCHEDULE_TYPE", "D"}, {"START_TIME", "09:00"}, {"TIME_ZONE", GetParam().value}})),
              GetParam().error);
}

// There are two refusals. A name of the right form that is not found is measured against the
// system's tz database, whereas a path with ".." or an offset is turned down as no time zone at
// all. Blanks around UTC are accepted, but europe/berlin is not, so case counts.
INSTANTIATE_TEST_SUITE_P(
    Table, ZoneNames,
    ::testing::Values(
        ZoneNameCase{"iana name", "Europe/Berlin", std::nullopt}, ZoneNameCase{"utc", " UTC ", std::nullopt},
        ZoneNameCase{"empty is the default", "", std::nullopt},
        ZoneNameCase{"unknown", "Mars/Olympus",
                     "TIME_ZONE \"Mars/Olympus\" is not a time zone of this system's tz database (an IANA name "
                     "such as Europe/Berlin, America/New_York or UTC)"},
        ZoneNameCase{"case matters", "europe/berlin",
                     "TIME_ZONE \"europe/berlin\" is not a time zone of this system's tz database (an IANA name "
                     "such as Europe/Berlin, America/New_York or UTC)"},
        ZoneNameCase{"a path out of the zone folder", "../../etc/passwd",
                     "TIME_ZONE \"../../etc/passwd\" is not a time zone (an IANA name such as Europe/Berlin, "
                     "America/New_York or UTC)"},
        ZoneNameCase{"an offset", "+02:00",
                     "TIME_ZONE \"+02:00\" is not a time zone (an IANA name such as Europe/Berlin, "
                     "America/New_York or UTC)"}),
    [](const auto& info) { return caseName(info.param.what); });

TEST(ZoneFormat, ShowsTheWallTimeAndItsOffset)
{
    const Zone ny = zone("America/New_York");
    // 07:00 UTC is the very instant at which New York goes from 02:00 EST to 03:00 EDT. The second
    // argument adds the offset.
    EXPECT_EQ(ny.format(utc(2027, 3, 14, 7), true), "2027-03-14 03:00 -04:00");
    // One minute before the change the old offset still holds: 06:59 UTC less five hours is 01:59.
    EXPECT_EQ(ny.format(utc(2027, 3, 14, 6, 59)), "2027-03-14 01:59");
    EXPECT_EQ(zone("Asia/Kolkata").format(utc(2027, 1, 1), true), "2027-01-01 05:30 +05:30");
    EXPECT_EQ(ny.name(), "America/New_York");
}

// --- Preview ----------------------------------------------------------------------------------------

struct Line {
    DueTime::Reason reason;
    // When the job really runs; empty for a time that is passed over and for the closing EndDate
    // line.
    std::optional<TimePoint> at;
    // The scheduled time before a holiday or a skip touched it; linesOf leaves it empty for
    // regular times.
    std::optional<TimePoint> planned;
};

std::vector<Line> linesOf(const std::vector<DueTime>& preview)
{
    std::vector<Line> lines;
    for (const DueTime& d : preview) {
        // A line that is not a regular run has to explain itself, so an empty note fails here. A
        // regular one may go without.
        EXPECT_FALSE(d.note.empty() && d.reason != DueTime::Reason::Regular) << reasonName(d.reason);
        // Dropping planned for regular times spares the expected lists a field that says nothing
        // new there. For the other reasons it is compared as it comes.
        lines.push_back({d.reason, d.at, d.reason == DueTime::Reason::Regular ? std::nullopt : d.planned});
    }
    return lines;
}

// Comparing two vectors of Line needs this operator, found through the namespace of Line.
bool operator==(const Line& a, const Line& b)
{
    return a.reason == b.reason && a.at == b.at && a.planned == b.planned;
}

// googletest calls this by name when a comparison fails; without it the lines would be shown as
// raw bytes.
void PrintTo(const Line& l, std::ostream* os)
{
    const Zone utcZone = zone("UTC");
    *os << reasonName(l.reason) << " at " << (l.at ? utcZone.format(*l.at) : "-") << " planned "
        << (l.planned ? utcZone.format(*l.planned) : "-");
}

// count is the number of runs wanted, not the number of lines: passed-over times come on top.
// Asked for 2, the skipping job below gives four lines, two that do not run and two that do.
std::vector<DueTime> preview(const Properties& job, const std::vector<sys_days>& holidays, TimePoint after, int count)
{
    Parsed p;
    EXPECT_EQ(refusal(validate(job, p)), std::nullopt);
    // The frame is given the address of this local, so it is used up in the return statement and
    // does not leave the function.
    const Calendar c = calendarOf(holidays);
    return previewDueTimes(p, frameOf(p, Zone::local(), &c), after, count);
}

using R = DueTime::Reason;

// Easter Monday 2027 is 29 March; the job ends on 12 April.
TEST(Preview, SaysWhyATimeMovedAndWhereTheScheduleEnds)
{
    // Monday 22 March is still in winter time, 08:00 UTC. The clocks change on the 28th, so the
    // holiday's time is 07:00 UTC and slides to Tuesday the 30th. 12 April is END_DATE itself and
    // still runs; after it comes one EndDate line without times, although ten runs were asked for.
    const Properties job = with(mondays, {{"SLIDE_HOLIDAY", "Y"}, {"END_DATE", "2027-04-12"}});
    EXPECT_EQ(linesOf(preview(job, {day(2027, 3, 29)}, utc(2027, 3, 20), 10)),
              (std::vector<Line>{{R::Regular, utc(2027, 3, 22, 8), {}},
                                 {R::HolidaySlid, utc(2027, 3, 30, 7), utc(2027, 3, 29, 7)},
                                 {R::Regular, utc(2027, 4, 5, 7), {}},
                                 {R::Regular, utc(2027, 4, 12, 7), {}},
                                 {R::EndDate, {}, {}}}));
    // The job keeps SLIDE_HOLIDAY, so this also shows that SKIP_HOLIDAY wins over it. SKIP uses up
    // one time only, 22 March. With two runs found the list stops, before any EndDate line.
    const Properties skipping = with(job, {{"SKIP_HOLIDAY", "Y"}, {"SKIP", "Y"}});
    EXPECT_EQ(linesOf(preview(skipping, {day(2027, 3, 29)}, utc(2027, 3, 20), 2)),
              (std::vector<Line>{{R::Skip, {}, utc(2027, 3, 22, 8)},
                                 {R::HolidaySkipped, {}, utc(2027, 3, 29, 7)},
                                 {R::Regular, utc(2027, 4, 5, 7), {}},
                                 {R::Regular, utc(2027, 4, 12, 7), {}}}));
}

TEST(Preview, NamesTheChangesOfTheClocks)
{
    const Properties job = with(daily, {{"START_TIME", "02:30"}});
    const auto lines = preview(job, {}, utc(2027, 3, 26, 12), 3);
    // In Berlin time these are 02:30 CET, 03:00 CEST and 02:30 CEST. The moved time on the 28th is
    // a real run and counts towards the three.
    EXPECT_EQ(linesOf(lines), (std::vector<Line>{{R::Regular, utc(2027, 3, 27, 1, 30), {}},
                                                 {R::SkippedHour, utc(2027, 3, 28, 1), {}},
                                                 {R::Regular, utc(2027, 3, 29, 0, 30), {}}}));
    EXPECT_EQ(lines[1].note, "02:30 on 2027-03-28 does not occur (the clocks go forward): due at 2027-03-28 03:00");
    // The first pass of 02:30 is still in summer time, hence 00:30 UTC. The reason tells the
    // reader that the second pass brings no run.
    EXPECT_EQ(linesOf(preview(job, {}, utc(2027, 10, 30, 12), 1)),
              (std::vector<Line>{{R::RepeatedHour, utc(2027, 10, 31, 0, 30), {}}}));
}

// A slid time that would come at or after the next regular one is passed over, and the preview says so.
TEST(Preview, ShowsASlideThatMeetsTheNextTime)
{
    // The run of 17 May would slide to the 18th at 07:00 UTC, which is the next daily time, so it
    // has no run of its own. The two runs asked for are those of the 18th and the 19th.
    const Properties job = with(daily, slide);
    EXPECT_EQ(linesOf(preview(job, {day(2027, 5, 17)}, utc(2027, 5, 16, 8), 2)),
              (std::vector<Line>{{R::SlidTooFar, {}, utc(2027, 5, 17, 7)},
                                 {R::Regular, utc(2027, 5, 18, 7), {}},
                                 {R::Regular, utc(2027, 5, 19, 7), {}}}));
}

// Holidays every day for years: the walk ends, with no due time and a bounded answer.
TEST(Preview, StaysBoundedWhenEveryDayIsAHoliday)
{
    std::vector<sys_days> all;
    // The end is left out, so the holidays are the 1096 days from 1 January 2027 to 31 December
    // 2029.
    for (sys_days d = day(2027, 1, 1); d < day(2030, 1, 1); d += std::chrono::days{1})
        all.push_back(d);
    const Properties job = with(mondays, skipHoliday);
    const auto lines = preview(job, all, utc(2027, 1, 1), 5);
    // An empty list would leave the user without a reason for the missing runs. The five runs
    // asked for are not found, so it is not count that ends the walk.
    EXPECT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), 200u);
    for (const DueTime& d : lines)
        EXPECT_FALSE(d.at);
    const Calendar c = calendarOf(all);
    // The first Monday that is no holiday is 7 January 2030. The search gives up before it gets
    // there, so none here means none within its reach.
    EXPECT_EQ(nextRun(job, utc(2027, 1, 1), Zone::local(), &c), std::nullopt);
}

} // namespace
} // namespace schedule
