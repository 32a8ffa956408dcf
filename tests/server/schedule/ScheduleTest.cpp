/*
 * Checks how a job's properties are validated, which start follows a given instant, and how
 * instants are shown in local time. Most of it is table-driven: a row's properties go through
 * validate, whose refusal text is compared, or through validate and then nextRun, whose instant is
 * compared. The jobs name no zone of their own, so the start times depend on the zone of the
 * process, which the fixtures based on BerlinTime share and one test changes through TZ. Expected
 * starts are mostly written as Berlin winter or summer time, so a row also fixes which side of a
 * clock change is meant.
 */
#include "server/schedule/Schedule.h"

#include "tests/server/schedule/Deadline.h"
#include "tests/server/schedule/TestTimes.h"

#include <gtest/gtest.h>

namespace schedule {
namespace {

using namespace schedule::test;
using std::chrono::hours;
using std::chrono::minutes;

// The schedule lines of the built-in sample definition: the first weekday of every month at 09:00.
Properties sampleJob()
{
    // Carries properties that have nothing to do with times, such as COMMAND and MSG_ERROR, so
    // that validation is also seen to let them pass. SLIDE_HOLIDAY has no effect on the starts
    // below, because nextRun is called there without a calendar.
    return {{"NAME", "Dynamic COM+ job"},
            {"JOB_TYPE", "P"},
            {"COMMAND", "notepad.exe"},
            {"SCHEDULE_TYPE", "M"},
            {"MONTHLY_TYPE", "T"},
            {"DAY_NUMBER", "First"},
            {"DAY_NAME", "Weekday"},
            {"SLIDE_HOLIDAY", "Y"},
            {"START_TIME", "09:00"},
            {"SKIP", "N"},
            {"ASYNC", "Y"},
            {"MSG_ERROR", "Y"}};
}

// An empty error means the job must be accepted; otherwise the text has to match in full,
// including the value quoted back.
struct ValidateCase {
    const char* what;
    Properties job;
    std::optional<std::string> error;
};

// No Berlin fixture is needed here: these checks look at the values themselves and not at the zone
// of the process.
class Validate : public ::testing::TestWithParam<ValidateCase> {};

// The refusal's text, or nullopt when the job is accepted; a refusal is always kInvalidValue.
std::optional<std::string> refusal(const zarnexd::Status& s)
{
    // Success leaves here, before error() is touched, since only a failed Status has one.
    if (s)
        return std::nullopt;
    // A non-fatal check, as ASSERT cannot be used in a function that returns a value. The text is
    // returned even when the code is wrong.
    EXPECT_EQ(s.error().code, protocol::kInvalidValue);
    return s.error().message;
}

TEST_P(Validate, GivesTheFirstValueNotUnderstood)
{
    // Comparing the optionals covers both directions: a refusal that should not be there and one
    // that is missing.
    EXPECT_EQ(refusal(validate(GetParam().job)), GetParam().error);
}

// A value that is set must be well formed even when no type uses it: START_TIME 25:00 is refused
// without any SCHEDULE_TYPE. What has to be present depends on the type, so MONTHLY_TYPE D asks
// for a number and T for a word. Type letters and flags must be in upper case, while day words may
// be in any. Slashed dates put the month first, which makes 13/01/2026 no date. START_DATE ends at
// 2199 but END_DATE reaches 9999, because 12/31/9999 is in use for "never".
INSTANTIATE_TEST_SUITE_P(
    Table, Validate,
    ::testing::Values(
        ValidateCase{"sample", sampleJob(), std::nullopt}, ValidateCase{"no properties", {}, std::nullopt},
        ValidateCase{
            "empty values are unset", {{"START_TIME", ""}, {"SCHEDULE_TYPE", " "}, {"INTERVAL", ""}}, std::nullopt},
        ValidateCase{"other properties are not ours", {{"PRIORITY", "whatever"}, {"DELAY", "-1"}}, std::nullopt},
        ValidateCase{"blanks around a value", {{"SCHEDULE_TYPE", " D "}, {"START_TIME", " 9:05 "}}, std::nullopt},
        ValidateCase{"words in any case",
                     {{"SCHEDULE_TYPE", "M"},
                      {"MONTHLY_TYPE", "T"},
                      {"DAY_NUMBER", "LAST"},
                      {"DAY_NAME", "friday"},
                      {"START_TIME", "23:59"}},
                     std::nullopt},
        ValidateCase{
            "US date", {{"SCHEDULE_TYPE", "O"}, {"START_DATE", "02/29/2028"}, {"START_TIME", "00:00"}}, std::nullopt},
        ValidateCase{"hour out of range", {{"START_TIME", "25:00"}}, "START_TIME \"25:00\" is not a time (HH:MM)"},
        ValidateCase{"one minute digit", {{"START_TIME", "9:5"}}, "START_TIME \"9:5\" is not a time (HH:MM)"},
        ValidateCase{"no colon", {{"START_TIME", "0900"}}, "START_TIME \"0900\" is not a time (HH:MM)"},
        ValidateCase{"seconds", {{"END_TIME", "10:00:00"}}, "END_TIME \"10:00:00\" is not a time (HH:MM)"},
        ValidateCase{"no such day",
                     {{"START_DATE", "2026-02-29"}},
                     "START_DATE \"2026-02-29\" is not a date (YYYY-MM-DD or MM/DD/YYYY)"},
        ValidateCase{"day first",
                     {{"END_DATE", "13/01/2026"}},
                     "END_DATE \"13/01/2026\" is not a date (YYYY-MM-DD or MM/DD/YYYY)"},
        ValidateCase{"start date past the accepted range",
                     {{"SCHEDULE_TYPE", "D"}, {"START_TIME", "10:00"}, {"START_DATE", "2263-01-01"}},
                     "START_DATE \"2263-01-01\" is outside the dates the server accepts (1970-01-01 to 2199-12-31)"},
        ValidateCase{"start date in the last possible year",
                     {{"START_DATE", "12/31/9999"}},
                     "START_DATE \"12/31/9999\" is outside the dates the server accepts (1970-01-01 to 2199-12-31)"},
        ValidateCase{"start date before the accepted range",
                     {{"START_DATE", "1969-12-31"}},
                     "START_DATE \"1969-12-31\" is outside the dates the server accepts (1970-01-01 to 2199-12-31)"},
        ValidateCase{"end date in year zero",
                     {{"END_DATE", "0000-01-01"}},
                     "END_DATE \"0000-01-01\" is outside the dates the server accepts (1970-01-01 to 9999-12-31)"},
        ValidateCase{
            "first and last accepted dates",
            {{"SCHEDULE_TYPE", "O"}, {"START_TIME", "23:59"}, {"START_DATE", "2199-12-31"}, {"END_DATE", "12/31/9999"}},
            std::nullopt},
        ValidateCase{"end before start",
                     {{"START_DATE", "2026-05-02"}, {"END_DATE", "05/01/2026"}},
                     "END_DATE \"05/01/2026\" is before START_DATE \"2026-05-02\""},
        ValidateCase{"unknown type",
                     {{"SCHEDULE_TYPE", "X"}},
                     "SCHEDULE_TYPE \"X\" is not a schedule type (O once, D daily, W weekly, M monthly, I every "
                     "INTERVAL minutes, or empty for none)"},
        ValidateCase{"type letters are upper case",
                     {{"SCHEDULE_TYPE", "d"}},
                     "SCHEDULE_TYPE \"d\" is not a schedule type (O once, D daily, W weekly, M monthly, I every "
                     "INTERVAL minutes, or empty for none)"},
        ValidateCase{"flag in lower case", {{"DISABLED", "y"}}, "DISABLED \"y\" is not Y or N"},
        ValidateCase{"holiday flag", {{"SKIP_HOLIDAY", "Yes"}}, "SKIP_HOLIDAY \"Yes\" is not Y or N"},
        ValidateCase{"interval zero", {{"INTERVAL", "0"}}, "INTERVAL \"0\" is not a number of minutes from 1 to 1440"},
        ValidateCase{"interval over a day",
                     {{"INTERVAL", "1441"}},
                     "INTERVAL \"1441\" is not a number of minutes from 1 to 1440"},
        ValidateCase{
            "negative time-out", {{"TIMEOUT", "-5"}}, "TIMEOUT \"-5\" is not a number of seconds (0 for none)"},
        ValidateCase{"huge time-out",
                     {{"TIMEOUT", "99999999999999999999"}},
                     "TIMEOUT \"99999999999999999999\" is not a number of seconds (0 for none)"},
        ValidateCase{
            "retries", {{"NUMBER_OF_RETRIES", "101"}}, "NUMBER_OF_RETRIES \"101\" is not a number from 0 to 100"},
        ValidateCase{"retry interval",
                     {{"RETRY_INTERVAL", "1.5"}},
                     "RETRY_INTERVAL \"1.5\" is not a number of minutes from 0 to 10080"},
        ValidateCase{"monthly type",
                     {{"MONTHLY_TYPE", "W"}},
                     "MONTHLY_TYPE \"W\" is not a monthly type (D on day DAY_NUMBER, T on a day like DAY_NUMBER = "
                     "First, DAY_NAME = Weekday)"},
        ValidateCase{"day number",
                     {{"DAY_NUMBER", "32"}},
                     "DAY_NUMBER \"32\" is not a day number (1 to 31) nor First, Second, Third, Fourth or Last"},
        ValidateCase{"fifth",
                     {{"DAY_NUMBER", "Fifth"}},
                     "DAY_NUMBER \"Fifth\" is not a day number (1 to 31) nor First, Second, Third, Fourth or Last"},
        ValidateCase{"day name",
                     {{"DAY_NAME", "Funday"}},
                     "DAY_NAME \"Funday\" is not a day name (Monday to Sunday, Day, Weekday or Weekend)"},
        ValidateCase{"once without date",
                     {{"SCHEDULE_TYPE", "O"}, {"START_TIME", "09:00"}},
                     "SCHEDULE_TYPE \"O\" needs START_DATE"},
        ValidateCase{"daily without time", {{"SCHEDULE_TYPE", "D"}}, "SCHEDULE_TYPE \"D\" needs START_TIME"},
        ValidateCase{"weekly without a day",
                     {{"SCHEDULE_TYPE", "W"}, {"START_TIME", "09:00"}, {"MONDAY", "N"}},
                     "SCHEDULE_TYPE \"W\" needs at least one of MONDAY to SUNDAY set to Y"},
        ValidateCase{"monthly without kind",
                     {{"SCHEDULE_TYPE", "M"}, {"START_TIME", "09:00"}},
                     "SCHEDULE_TYPE \"M\" needs MONTHLY_TYPE (D or T)"},
        ValidateCase{"day number for a word",
                     {{"SCHEDULE_TYPE", "M"}, {"START_TIME", "09:00"}, {"MONTHLY_TYPE", "D"}, {"DAY_NUMBER", "First"}},
                     "MONTHLY_TYPE \"D\" needs DAY_NUMBER as a day number (1 to 31), not \"First\""},
        ValidateCase{"word for a day number",
                     {{"SCHEDULE_TYPE", "M"},
                      {"START_TIME", "09:00"},
                      {"MONTHLY_TYPE", "T"},
                      {"DAY_NUMBER", "15"},
                      {"DAY_NAME", "Day"}},
                     "MONTHLY_TYPE \"T\" needs DAY_NUMBER as First, Second, Third, Fourth or Last, not \"15\""},
        ValidateCase{"nth without a day name",
                     {{"SCHEDULE_TYPE", "M"}, {"START_TIME", "09:00"}, {"MONTHLY_TYPE", "T"}, {"DAY_NUMBER", "Last"}},
                     "MONTHLY_TYPE \"T\" needs DAY_NAME (Monday to Sunday, Day, Weekday or Weekend)"},
        ValidateCase{
            "interval without minutes", {{"SCHEDULE_TYPE", "I"}}, "SCHEDULE_TYPE \"I\" needs INTERVAL (minutes)"},
        ValidateCase{"interval ends before it starts",
                     {{"SCHEDULE_TYPE", "I"}, {"INTERVAL", "10"}, {"START_TIME", "18:00"}, {"END_TIME", "08:00"}},
                     "END_TIME \"08:00\" is before START_TIME \"18:00\""},
        // What another type would need is not asked while the job has a type that does not use it, so
        // the details can be set before the type.
        ValidateCase{"details before the type",
                     {{"SCHEDULE_TYPE", "D"}, {"START_TIME", "09:00"}, {"MONTHLY_TYPE", "T"}, {"DAY_NUMBER", "12"}},
                     std::nullopt}),
    [](const auto& info) {
        // The label becomes part of the test's name, where googletest allows letters, digits and
        // underscores only: "negative time-out" turns into "negative_time_out". Labels must still
        // differ after that.
        std::string n = info.param.what;
        // Changes the copy in place; the table's own label is a const string and stays as written.
        // The cast to unsigned char keeps isalnum defined for negative chars.
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return n;
    });

// One row of the next-start table. A start exactly at after does not count, and an empty next
// means the job has none left.
struct NextCase {
    const char* what;
    Properties job;
    TimePoint after;
    std::optional<TimePoint> next;
};

// Takes the parameter through WithParamInterface because BerlinTime already brings googletest's
// Test base; TestWithParam would bring a second one.
class NextRun : public BerlinTime, public ::testing::WithParamInterface<NextCase> {};

TEST_P(NextRun, IsTheFirstStartStrictlyAfter)
{
    const auto& c = GetParam();
    // nextRun answers a refused job with none as well. Without this check, a misspelt value in a
    // row that expects none would pass unnoticed.
    ASSERT_EQ(refusal(validate(c.job)), std::nullopt);
    // With two arguments the process's zone applies and no holidays are known.
    const auto got = nextRun(c.job, c.after);
    // Checked apart from the value, so that a start that is missing or one too many shows up
    // plainly.
    EXPECT_EQ(got.has_value(), c.next.has_value());
    if (got && c.next) {
        // Only here for a readable failure message: it prints wall times, where the comparison of
        // instants below may not.
        EXPECT_EQ(formatLocal(*got), formatLocal(*c.next));
    }
    // The check that decides. formatLocal drops the seconds and shows both passes of 02:30 on 25
    // October alike, so equal texts do not prove equal instants.
    EXPECT_EQ(got, c.next);
}

// The base for the rows that change one thing through with.
const Properties daily{{"SCHEDULE_TYPE", "D"}, {"START_TIME", "09:00"}};

// Works on its own copy of p, so daily stays unchanged from row to row. A key given in more
// replaces the value it had.
Properties with(Properties p, std::initializer_list<std::pair<const std::string, std::string>> more)
{
    for (const auto& [k, v] : more)
        p[k] = v;
    return p;
}

// For rows of the kind "Last Friday". DAY_NUMBER has to be a word here, since MONTHLY_TYPE T
// refuses a number such as 15.
Properties monthly(const char* number, const char* name)
{
    return {{"SCHEDULE_TYPE", "M"},
            {"MONTHLY_TYPE", "T"},
            {"DAY_NUMBER", number},
            {"DAY_NAME", name},
            {"START_TIME", "09:00"}};
}

// Left empty, from and to count as unset, and the grid then covers the whole day from midnight.
// The steps are counted from the start of each day: with 7 minutes the last one is 23:55, 205
// steps after midnight, and the next is 00:00, only five minutes later.
Properties everyMinutes(const char* interval, const char* from = "", const char* to = "")
{
    return {{"SCHEDULE_TYPE", "I"}, {"INTERVAL", interval}, {"START_TIME", from}, {"END_TIME", to}};
}

// Some results to know before changing a row: day 31 falls back to the last day of a shorter
// month, 30 April, and day 30 to 28 February. The second weekend day of January 2026 is Sunday the
// 4th, after Saturday the 3rd. A 7-minute grid asked at 12:00:30 gives 12:01, step 103. SKIP drops
// the next start only, so from 08:00 on the 5th the answer is the 6th. From 02:10 in the second
// pass of the repeated hour, the half-hour grid waits for 03:00, as 02:30 has already had its run.
INSTANTIATE_TEST_SUITE_P(
    Table, NextRun,
    ::testing::Values(
        NextCase{"manual", {{"START_TIME", "09:00"}}, cet(2026, 1, 5), std::nullopt},
        NextCase{"daily later today", daily, cet(2026, 1, 5, 8, 59, 59), cet(2026, 1, 5, 9, 0)},
        NextCase{"daily at its own time", daily, cet(2026, 1, 5, 9, 0), cet(2026, 1, 6, 9, 0)},
        NextCase{"daily in summer", daily, cest(2026, 7, 1, 10, 0), cest(2026, 7, 2, 9, 0)},
        NextCase{"daily not before start date", with(daily, {{"START_DATE", "2026-02-10"}}), cet(2026, 1, 5),
                 cet(2026, 2, 10, 9, 0)},
        NextCase{"daily on its end date", with(daily, {{"END_DATE", "01/06/2026"}}), cet(2026, 1, 5, 10, 0),
                 cet(2026, 1, 6, 9, 0)},
        NextCase{"daily after its end date", with(daily, {{"END_DATE", "2026-01-06"}}), cet(2026, 1, 6, 9, 0),
                 std::nullopt},
        NextCase{"daily with an end date that means never", with(daily, {{"END_DATE", "12/31/9999"}}),
                 cet(2026, 1, 5, 10, 0), cet(2026, 1, 6, 9, 0)},
        NextCase{"once on the last accepted day",
                 {{"SCHEDULE_TYPE", "O"}, {"START_DATE", "2199-12-31"}, {"START_TIME", "23:59"}},
                 cet(2026, 1, 1),
                 cet(2199, 12, 31, 23, 59)},
        // The clock ends on 11 April 2262 at 23:47 UTC: a start it cannot hold is none, not a wrapped one.
        NextCase{"last start the clock holds", daily, utc(2262, 4, 10, 12), cest(2262, 4, 11, 9, 0)},
        NextCase{"start past the clock", daily, utc(2262, 4, 11, 12), std::nullopt},
        NextCase{"at the end of the clock", daily, TimePoint::max(), std::nullopt},
        NextCase{"disabled", with(daily, {{"DISABLED", "Y"}}), cet(2026, 1, 5), std::nullopt},
        NextCase{"skip passes over one", with(daily, {{"SKIP", "Y"}}), cet(2026, 1, 5, 8, 0), cet(2026, 1, 6, 9, 0)},
        NextCase{"once ahead",
                 {{"SCHEDULE_TYPE", "O"}, {"START_DATE", "2026-03-10"}, {"START_TIME", "14:30"}},
                 cet(2026, 1, 1),
                 cet(2026, 3, 10, 14, 30)},
        NextCase{"once past",
                 {{"SCHEDULE_TYPE", "O"}, {"START_DATE", "2026-03-10"}, {"START_TIME", "14:30"}},
                 cet(2026, 3, 10, 14, 30),
                 std::nullopt},
        // 2026-01-06 is a Tuesday.
        NextCase{"weekly",
                 {{"SCHEDULE_TYPE", "W"}, {"START_TIME", "07:30"}, {"MONDAY", "Y"}, {"FRIDAY", "Y"}, {"TUESDAY", "N"}},
                 cet(2026, 1, 6, 6, 0),
                 cet(2026, 1, 9, 7, 30)},
        NextCase{"weekly sunday wraps",
                 {{"SCHEDULE_TYPE", "W"}, {"START_TIME", "07:30"}, {"SUNDAY", "Y"}},
                 cet(2026, 1, 11, 7, 30),
                 cet(2026, 1, 18, 7, 30)},
        NextCase{"monthly day number",
                 {{"SCHEDULE_TYPE", "M"}, {"MONTHLY_TYPE", "D"}, {"DAY_NUMBER", "15"}, {"START_TIME", "09:00"}},
                 cet(2026, 1, 15, 9, 0),
                 cet(2026, 2, 15, 9, 0)},
        NextCase{"day 31 in a 30-day month",
                 {{"SCHEDULE_TYPE", "M"}, {"MONTHLY_TYPE", "D"}, {"DAY_NUMBER", "31"}, {"START_TIME", "09:00"}},
                 cest(2026, 4, 1),
                 cest(2026, 4, 30, 9, 0)},
        NextCase{"day 30 in february",
                 {{"SCHEDULE_TYPE", "M"}, {"MONTHLY_TYPE", "D"}, {"DAY_NUMBER", "30"}, {"START_TIME", "09:00"}},
                 cet(2026, 1, 30, 10, 0),
                 cet(2026, 2, 28, 9, 0)},
        // The sample: 2026-02-01 is a Sunday, 2026-08-01 a Saturday, 2026-06-01 a Monday.
        NextCase{"first weekday after a sunday", sampleJob(), cet(2026, 1, 5), cet(2026, 2, 2, 9, 0)},
        NextCase{"first weekday after a weekend", sampleJob(), cest(2026, 7, 1, 9, 0), cest(2026, 8, 3, 9, 0)},
        NextCase{"first weekday on the first", sampleJob(), cest(2026, 5, 5), cest(2026, 6, 1, 9, 0)},
        NextCase{"last friday", monthly("Last", "Friday"), cet(2026, 1, 1), cet(2026, 1, 30, 9, 0)},
        NextCase{"second weekend day", monthly("Second", "Weekend"), cet(2026, 1, 1), cet(2026, 1, 4, 9, 0)},
        NextCase{"fourth monday", monthly("Fourth", "Monday"), cet(2026, 1, 1), cet(2026, 1, 26, 9, 0)},
        NextCase{"last day", monthly("Last", "Day"), cet(2026, 2, 1), cet(2026, 2, 28, 9, 0)},
        NextCase{"third day", monthly("Third", "Day"), cet(2026, 2, 3, 9, 0), cet(2026, 3, 3, 9, 0)},
        NextCase{"last weekday", monthly("Last", "Weekday"), cet(2026, 1, 1), cet(2026, 1, 30, 9, 0)},
        NextCase{"interval from start", everyMinutes("15", "08:00", "10:00"), cet(2026, 1, 5, 7, 0),
                 cet(2026, 1, 5, 8, 0)},
        NextCase{"interval on the grid", everyMinutes("15", "08:00", "10:00"), cet(2026, 1, 5, 9, 50),
                 cet(2026, 1, 5, 10, 0)},
        NextCase{"interval last of the day", everyMinutes("15", "08:00", "10:00"), cet(2026, 1, 5, 10, 0),
                 cet(2026, 1, 6, 8, 0)},
        NextCase{"interval across midnight", everyMinutes("5"), cet(2026, 1, 5, 23, 57), cet(2026, 1, 6, 0, 0)},
        NextCase{"interval grid restarts each day", everyMinutes("7"), cet(2026, 1, 5, 23, 55), cet(2026, 1, 6, 0, 0)},
        NextCase{"interval mid grid", everyMinutes("7"), cet(2026, 1, 5, 12, 0, 30), cet(2026, 1, 5, 12, 1)},
        // The hour from 02:00 to 03:00 is skipped on 29 March: a time in it runs at 03:00 summer time.
        NextCase{"daily in the skipped hour", with(daily, {{"START_TIME", "02:30"}}), cet(2026, 3, 28, 12, 0),
                 cest(2026, 3, 29, 3, 0)},
        NextCase{"daily after the skipped hour", with(daily, {{"START_TIME", "02:30"}}), cest(2026, 3, 29, 3, 0),
                 cest(2026, 3, 30, 2, 30)},
        NextCase{"daily across the spring change", daily, cet(2026, 3, 28, 9, 0), cest(2026, 3, 29, 9, 0)},
        NextCase{"interval into the skipped hour", everyMinutes("15"), cet(2026, 3, 29, 1, 45),
                 cest(2026, 3, 29, 3, 0)},
        NextCase{"interval out of the skipped hour", everyMinutes("15"), cest(2026, 3, 29, 3, 0),
                 cest(2026, 3, 29, 3, 15)},
        // The hour from 02:00 to 03:00 comes twice on 25 October: a time in it runs at its first pass.
        NextCase{"daily in the repeated hour", with(daily, {{"START_TIME", "02:30"}}), cest(2026, 10, 24, 12, 0),
                 cest(2026, 10, 25, 2, 30)},
        NextCase{"daily not at the second pass", with(daily, {{"START_TIME", "02:30"}}), cest(2026, 10, 25, 2, 30),
                 cet(2026, 10, 26, 2, 30)},
        NextCase{"daily across the autumn change", daily, cest(2026, 10, 24, 9, 0), cet(2026, 10, 25, 9, 0)},
        NextCase{"interval through the repeated hour", everyMinutes("30"), cest(2026, 10, 25, 2, 30),
                 cet(2026, 10, 25, 3, 0)},
        NextCase{"interval from the second pass", everyMinutes("30"), cet(2026, 10, 25, 2, 10),
                 cet(2026, 10, 25, 3, 0)}),
    [](const auto& info) {
        // Names follow the same rule as in the Validate table: "day 31 in a 30-day month" becomes
        // "day_31_in_a_30_day_month".
        std::string n = info.param.what;
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return n;
    });

// For the single tests that fit no table but still need Berlin as the zone of the process.
class LocalTime : public BerlinTime {};

TEST_F(LocalTime, FormatsInTheServersZone)
{
    // The seconds are cut off, not rounded: 09:07:59 stays 09:07.
    EXPECT_EQ(formatLocal(cet(2026, 1, 5, 9, 7, 59)), "2026-01-05 09:07");
    // 01:00 UTC is the instant of the spring change, so the wall clock already shows 03:00 and not
    // 02:00.
    EXPECT_EQ(formatLocal(utc(2026, 3, 29, 1, 0)), "2026-03-29 03:00");
    // This pair is the two passes of the repeated hour, an hour apart: 00:30 UTC at +2 and 01:30
    // UTC at +1 both read 02:30. The text has no offset, so it cannot be turned back into one
    // instant.
    EXPECT_EQ(formatLocal(utc(2026, 10, 25, 0, 30)), "2026-10-25 02:30");
    EXPECT_EQ(formatLocal(utc(2026, 10, 25, 1, 30)), "2026-10-25 02:30");
}

TEST_F(LocalTime, BadPropertiesHaveNoNextRun)
{
    // nextRun is called without validate before it, so it has to cope with a bad value itself and
    // answer none.
    EXPECT_EQ(nextRun({{"SCHEDULE_TYPE", "D"}, {"START_TIME", "25:00"}}, cet(2026, 1, 5)), std::nullopt);
    // Each value is fine on its own here, but a weekly job without a day has no date that could
    // ever match.
    EXPECT_EQ(nextRun({{"SCHEDULE_TYPE", "W"}, {"START_TIME", "09:00"}}, cet(2026, 1, 5)), std::nullopt);
}

// A job stored before dates were checked: START_DATE past the clock's range.
TEST_F(LocalTime, StoredStartDatePastTheClockHasNoNextRun)
{
    // Built directly and passed straight to nextRun, as validate would refuse this START_DATE. The
    // clock's range ends in April 2262, so the first start, in 2263, cannot be held by a
    // TimePoint.
    const Properties far{{"SCHEDULE_TYPE", "D"}, {"START_TIME", "10:00"}, {"START_DATE", "2263-01-01"}};
    // Starts out with a real instant, so that the check for none below can pass only if nextRun
    // has assigned its result.
    std::optional<TimePoint> next = cet(2026, 1, 5);
    // The deadline is half of the test: a search that walks on towards a date it cannot reach must
    // show up as a failure within five seconds, not as a hanging run.
    finishesWithin(std::chrono::seconds(5), "nextRun", [&] { next = nextRun(far, cet(2026, 1, 5)); });
    EXPECT_EQ(next, std::nullopt);
}

TEST_F(LocalTime, FollowsTheZoneOfTheServer)
{
    // A POSIX rule that needs no tz database: five hours behind UTC, with summer time from the
    // second Sunday of March to the first Sunday of November. The final 1 makes setenv replace a
    // TZ that is already set.
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    // Makes the C library read TZ again, so it has to come after setenv and before the calls
    // below.
    tzset();
    // 09:00 EST is 14:00 UTC. A zone remembered from Berlin would give 08:00 UTC instead, so the
    // zone has to be taken afresh.
    EXPECT_EQ(nextRun(daily, utc(2026, 1, 5)), utc(2026, 1, 5, 14, 0));
    // The same job in July: summer time is four hours behind UTC, hence 13:00. The two lines
    // together show that the rule's change of offset is used and not just its base.
    EXPECT_EQ(nextRun(daily, utc(2026, 7, 5)), utc(2026, 7, 5, 13, 0));
}

TEST(ScheduleProperties, AreTheOnesThatMoveTimes)
{
    // DISABLED belongs here although it holds no time, because it decides whether there is a next
    // start at all.
    for (const char* name : {"SCHEDULE_TYPE", "START_TIME", "INTERVAL", "DAY_NAME", "SUNDAY", "DISABLED", "END_DATE"})
        EXPECT_TRUE(isScheduleProperty(name)) << name;
    // SKIP is not counted, even though nextRun passes over one start because of it. The lower-case
    // start_time shows that names are compared with their case.
    for (const char* name : {"SKIP", "ASYNC", "TIMEOUT", "NAME", "RETRY_INTERVAL", "start_time"})
        EXPECT_FALSE(isScheduleProperty(name)) << name;
}

} // namespace
} // namespace schedule
