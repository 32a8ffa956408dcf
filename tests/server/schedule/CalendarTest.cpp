// Holiday calendars: single days added and removed, and public holiday feeds read from iCalendar text.
#include "server/schedule/Calendar.h"

#include <gtest/gtest.h>

#include <cctype>

namespace schedule {
namespace {

using std::chrono::sys_days;
using std::chrono::year;

sys_days day(int y, unsigned m, unsigned d)
{
    return sys_days{year{y} / std::chrono::month{m} / std::chrono::day{d}};
}

std::string feed(const std::string& events)
{
    // Lines end in CRLF as iCalendar asks, and each piece passed in must bring its own line end,
    // or the next line would run into it.
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Holidays//EN\r\n" + events + "END:VCALENDAR\r\n";
}

std::string event(const std::string& lines)
{
    return "BEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\n";
}

TEST(Calendar, AddsAndRemovesSingleDays)
{
    Calendar c;
    EXPECT_TRUE(c.add(day(2027, 12, 25)));
    EXPECT_TRUE(c.add(day(2027, 1, 1)));
    EXPECT_FALSE(c.add(day(2027, 1, 1)));
    EXPECT_TRUE(c.contains(day(2027, 1, 1)));
    EXPECT_FALSE(c.contains(day(2027, 1, 2)));
    // The December day went in first, yet the list comes back in date order, and the refused
    // duplicate left no second entry.
    EXPECT_EQ(c.days(), (std::vector<sys_days>{day(2027, 1, 1), day(2027, 12, 25)}));
    EXPECT_TRUE(c.remove(day(2027, 1, 1)));
    EXPECT_FALSE(c.remove(day(2027, 1, 1)));
    EXPECT_EQ(c.days(), (std::vector<sys_days>{day(2027, 12, 25)}));
}

// A public holiday feed: yearly rules (a fixed date, the last Monday of May), a two-day event, a one-off
// holiday, an exception and a timed event, read over three years.
TEST(Calendar, ReadsAFeedWithYearlyRules)
{
    const std::string text =
        feed(event("UID:newyear\r\nSUMMARY:New Year's Day\r\nDTSTART;VALUE=DATE:20200101\r\n"
                   "DTEND;VALUE=DATE:20200102\r\nRRULE:FREQ=YEARLY\r\nEXDATE;VALUE=DATE:20270101\r\n") +
             event("UID:memorial\r\nSUMMARY:Memorial Day\r\nDTSTART;VALUE=DATE:20200525\r\n"
                   "RRULE:FREQ=YEARLY;BYMONTH=5;BYDAY=-1MO\r\n") +
             event("UID:xmas\r\nSUMMARY:Christmas\r\nDTSTART;VALUE=DATE:20261225\r\nDTEND;VALUE=DATE:20261227\r\n"
                   "RRULE:FREQ=YEARLY;UNTIL=20271231\r\n") +
             event("UID:once\r\nSUMMARY:Coronation\r\nDTSTART;VALUE=DATE:20270608\r\n") +
             event("UID:timed\r\nSUMMARY:Staff party\r\nDTSTART:20280310T180000\r\nDTEND:20280311T020000\r\n"));
    Calendar c;
    // No value means success; otherwise the result holds the error text.
    ASSERT_EQ(Calendar::fromICalendar(text, day(2026, 1, 1), day(2028, 12, 31), c), std::nullopt);
    // New Year's Day lacks 2027 because of its EXDATE. The last Monday of May falls on the 25th,
    // 31st and 29th in the three years. Christmas covers two days, as DTEND is the first day after
    // the event, and its UNTIL leaves 2028 without one. The timed event runs from 18:00 to 02:00
    // the next morning and so marks both 10 and 11 March.
    EXPECT_EQ(c.days(), (std::vector<sys_days>{day(2026, 1, 1), day(2026, 5, 25), day(2026, 12, 25), day(2026, 12, 26),
                                               day(2027, 5, 31), day(2027, 6, 8), day(2027, 12, 25), day(2027, 12, 26),
                                               day(2028, 1, 1), day(2028, 3, 10), day(2028, 3, 11), day(2028, 5, 29)}));
}

TEST(Calendar, KeepsOnlyTheRange)
{
    // The event covers 31 December and 1 January, its DTEND of 2 January not counted. The range
    // starts on 1 January, so the event is cut to that day rather than dropped or kept whole.
    const std::string text =
        feed(event("SUMMARY:Year end\r\nDTSTART;VALUE=DATE:20261231\r\nDTEND;VALUE=DATE:20270102\r\n"));
    Calendar c;
    ASSERT_EQ(Calendar::fromICalendar(text, day(2027, 1, 1), day(2027, 12, 31), c), std::nullopt);
    EXPECT_EQ(c.days(), (std::vector<sys_days>{day(2027, 1, 1)}));
}

// One unusable feed and the complete message expected for it; the short description also becomes
// the test's name.
struct BadFeedCase {
    const char* what;
    std::string text;
    std::string error;
};

class BadFeeds : public ::testing::TestWithParam<BadFeedCase> {};

// A feed the reader cannot use is refused whole, saying which event and why; the calendar is left as it was.
TEST_P(BadFeeds, AreRefusedWithTheReason)
{
    Calendar c;
    // A day outside the range read below, so that a calendar cleared or refilled by the failed
    // read would show.
    c.add(day(2000, 1, 1));
    EXPECT_EQ(Calendar::fromICalendar(GetParam().text, day(2026, 1, 1), day(2036, 12, 31), c), GetParam().error);
    EXPECT_EQ(c.days(), (std::vector<sys_days>{day(2000, 1, 1)}));
}

// An event is named in the message by its quoted SUMMARY, or by its bare UID when it has none, as
// event c shows. The minutely rule gives 1440 starts a day and so passes 200000 after about 139
// days, far inside the eleven years asked for. The last case runs from 1 January 2026 to 1 January
// 2028, two years of 365 days, hence 730.
INSTANTIATE_TEST_SUITE_P(
    Table, BadFeeds,
    ::testing::Values(
        BadFeedCase{"not icalendar", "Holidays: 1 January, 25 December\n",
                    "not an iCalendar text (BEGIN:VCALENDAR ... END:VCALENDAR)"},
        BadFeedCase{"empty", "", "not an iCalendar text (BEGIN:VCALENDAR ... END:VCALENDAR)"},
        BadFeedCase{"no start", feed(event("UID:a\r\nSUMMARY:Someday\r\n")),
                    "event \"Someday\": it has no DTSTART date"},
        BadFeedCase{"unreadable start", feed(event("UID:b\r\nSUMMARY:Bad\r\nDTSTART:tomorrow\r\n")),
                    "event \"Bad\": Can't parse as DATE-TIME value in DTSTART property. Removing entire property: "
                    "tomorrow"},
        BadFeedCase{"a rule faster than holidays",
                    feed(event("UID:c\r\nDTSTART:20260101T000000\r\nRRULE:FREQ=MINUTELY\r\n")),
                    "event c: its RRULE repeats more than 200000 times in the range: holidays repeat daily at the "
                    "most"},
        BadFeedCase{"longer than a year",
                    feed(event("SUMMARY:Sabbatical\r\nDTSTART;VALUE=DATE:20260101\r\nDTEND;VALUE=DATE:20280101\r\n")),
                    "event \"Sabbatical\": it lasts 730 days, more than a year"}),
    [](const auto& info) {
        // GoogleTest takes only letters, digits and underscores in a parameter name, so "not
        // icalendar" becomes not_icalendar. Descriptions must stay distinct after this change,
        // since duplicate names are refused.
        std::string n = info.param.what;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

} // namespace
} // namespace schedule
