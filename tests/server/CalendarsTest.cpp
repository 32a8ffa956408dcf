// Holiday calendars and the store's time zone through the API, acting on NEXT_RUN_TIME, the preview of due
// times and the scheduler's starts. Times are on the store's zone (or a job's own), never the test's TZ.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "ServerConfig.h"
#include "protocol/Protocol.h"
#include "server/schedule/Schedule.h"
#include "server/schedule/Scheduling.h"

using namespace zarnexd;
using json = nlohmann::json;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {
// Reads its numbers as UTC because sys_days counts from the UTC epoch, so the zone of the machine
// running the tests has no say. A Berlin winter time is written one hour earlier: 09:00 there is
// utc(..., 8, 0).
schedule::TimePoint utc(int y, int mo, int d, int h, int mi, int s = 0)
{
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// A public holiday feed: New Year's Day every year from 2020 on, and one day of its own.
constexpr const char* kFeed = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//holidays//EN\r\n"
                              "BEGIN:VEVENT\r\nUID:new-year@test\r\nDTSTAMP:20200101T000000Z\r\n"
                              "DTSTART;VALUE=DATE:20200101\r\nRRULE:FREQ=YEARLY\r\nSUMMARY:New Year\r\n"
                              "END:VEVENT\r\n"
                              "BEGIN:VEVENT\r\nUID:eve@test\r\nDTSTAMP:20200101T000000Z\r\n"
                              "DTSTART;VALUE=DATE:20271224\r\nSUMMARY:Christmas Eve\r\nEND:VEVENT\r\n"
                              "END:VCALENDAR\r\n";

// Requests go straight to the server's API handler, and the tests decide what time it is and call
// tick() themselves. Member order matters: the server is given the folder and a pointer to the
// clock, so both are declared before it and outlive it, and the scheduling reference and the
// session come from the finished server.
struct CalendarsTest : ::testing::Test {
    test::TempDir dir;
    // The hour is chosen so that 09:00 has already passed in Berlin but not in New York, where it
    // is 04:00. The cases with different zones therefore get different days.
    schedule::TestTime clock{utc(2026, 12, 31, 9, 0)}; // 10:00 in Berlin
    Server server{test::serverConfig(dir, &clock)};
    Scheduling& scheduling = server.scheduling();
    std::string auth = "Bearer " + *server.sessions().open("ann", Role::Operator);

    // The runner is stopped while the server, clock and folder still exist, since members are
    // destroyed only after TearDown.
    void TearDown() override { server.runner().stop(); }
    // A null body is sent as an empty string, not as the JSON text "null", so GET and DELETE can
    // leave it out. The reply has to be JSON, otherwise parse throws and the test ends there.
    json call(const std::string& method, const std::string& target, const json& body = nullptr)
    {
        auto res = server.api().handle({method, target, body.is_null() ? "" : body.dump(), auth, "127.0.0.1"});
        return json::parse(res.body);
    }
    // Puts a command in front of the definition, so callers give only the name and the scheduling
    // lines. A refused definition is reported but does not stop the test; the id returned is then
    // normally empty.
    std::string create(const std::string& definition)
    {
        auto a = call("POST", "/api/v1/jobs", {{"definition", "COMMAND = true\n" + definition}});
        EXPECT_EQ(a["code"], protocol::kSuccess) << a << "\n" << definition;
        return a.value("id", "");
    }
    // The value is converted to a string on return. A reply without one throws, so a failed
    // request cannot pass for an empty time.
    std::string next(const std::string& id)
    {
        return call("GET", "/api/v1/jobs/" + id + "/properties/NEXT_RUN_TIME")["value"];
    }
    // The job's runs once `expected` of them have ended (or five seconds have passed): starts are made by
    // the scheduler's own threads.
    std::size_t runs(const std::string& id, std::size_t expected)
    {
        // Counted afresh on every look, because each answer lists the job's runs again. With
        // expected at 0 the first look is enough and nothing is waited for.
        std::size_t ended = 0;
        for (int i = 0; i < 100; ++i) {
            ended = 0;
            // Kept in a named variable because the loop below walks a part of it; a temporary
            // reply would be gone before the first run was read.
            const json answer = call("GET", "/api/v1/jobs/" + id + "/runs");
            for (const auto& run : answer["runs"])
                ended += run.value("status", "") != "running";
            if (ended >= expected)
                break;
            std::this_thread::sleep_for(50ms);
        }
        return ended;
    }
};
} // namespace

TEST_F(CalendarsTest, AnImportedFeedSlidesAndSkipsDueTimesOnTheStoresZone)
{
    ASSERT_EQ(call("PUT", "/api/v1/settings/time-zone", {{"value", "Europe/Berlin"}})["code"], protocol::kSuccess);
    ASSERT_EQ(call("POST", "/api/v1/calendars", {{"name", "bank"}})["code"], protocol::kSuccess);
    auto imported = call("POST", "/api/v1/calendars/bank/import", {{"ics", kFeed}});
    ASSERT_EQ(imported["code"], protocol::kSuccess) << imported;
    auto days = call("GET", "/api/v1/calendars/bank")["days"];
    // The feed gives New Year only as 2020-01-01 with a yearly rule, so 2031 can be in the list
    // only if the rule was expanded.
    EXPECT_NE(std::find(days.begin(), days.end(), "2031-01-01"), days.end()) << "the yearly rule, expanded: " << days;
    EXPECT_NE(std::find(days.begin(), days.end(), "2027-12-24"), days.end()) << days;

    // 2027-01-01 is a Friday and a holiday of "bank".
    const std::string daily = "SCHEDULE_TYPE = D\nSTART_TIME = 09:00\n";
    // Skipping and sliding part ways here. The skipped daily job moves to Saturday the 2nd, as
    // weekends mean nothing to it, while both slid jobs pass over the weekend to Monday the 4th.
    // The order of the rows matters, since ids 0 to 3 are picked by position further down.
    struct Case {
        const char* name;
        std::string definition;
        const char* next;
    } cases[] = {
        {"plain daily", daily, "2027-01-01 09:00"},
        {"daily, holiday skipped", daily + "SKIP_HOLIDAY = Y\nCALENDAR = bank", "2027-01-02 09:00"},
        {"daily, default calendar (none)", daily + "SKIP_HOLIDAY = Y", "2027-01-01 09:00"},
        {"first business day", "SCHEDULE_TYPE = M\nMONTHLY_TYPE = T\nDAY_NUMBER = First\nDAY_NAME = Weekday\n"
                               "START_TIME = 09:00\nSLIDE_HOLIDAY = Y\nCALENDAR = bank",
         "2027-01-04 09:00"},
        {"weekly Friday slid over the weekend", "SCHEDULE_TYPE = W\nFRIDAY = Y\nSTART_TIME = 09:00\n"
                                                "SLIDE_HOLIDAY = Y\nCALENDAR = bank",
         "2027-01-04 09:00"},
        {"own zone, no holidays there", daily + "TIME_ZONE = America/New_York", "2026-12-31 09:00"},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases)
        ids.push_back(create(std::string("NAME = ") + c.name + "\n" + c.definition));
    scheduling.tick();
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(next(ids[i]), cases[i].next) << cases[i].name;

    auto preview = call("GET", "/api/v1/jobs/" + ids[3] + "/next?count=2");
    ASSERT_EQ(preview["code"], protocol::kSuccess) << preview;
    EXPECT_EQ(preview["time_zone"], "Europe/Berlin");
    EXPECT_EQ(preview["calendar"], "bank");
    ASSERT_GE(preview["due"].size(), 2u) << preview;
    EXPECT_EQ(preview["due"][0]["reason"], "holiday-slid") << preview;
    EXPECT_EQ(preview["due"][0]["at"], "2027-01-04 09:00 +01:00") << preview;
    // 09:00 at +01:00 is 08:00 UTC, so the milliseconds are checked apart from the printed local
    // time.
    EXPECT_EQ(preview["due"][0]["at_ms"], duration_cast<milliseconds>(utc(2027, 1, 4, 8, 0).time_since_epoch()).count());
    EXPECT_NE(preview["due"][0]["note"].get<std::string>().find("2027-01-01"), std::string::npos) << preview;
    // 1 February 2027 is a Monday and no holiday, so the second due time stays on its own day.
    EXPECT_EQ(preview["due"][1]["at"], "2027-02-01 09:00 +01:00") << preview;

    // 09:00 in Berlin on the holiday: the plain job starts, the one that skips holidays does not.
    clock.set(utc(2027, 1, 1, 8, 0, 20));
    scheduling.tick();
    EXPECT_EQ(runs(ids[0], 1), 1u);
    EXPECT_EQ(runs(ids[2], 1), 1u);
    // This look does not wait, so it comes last: the waits for the two other jobs have given a
    // wrong start time to show.
    EXPECT_EQ(runs(ids[1], 0), 0u) << "started with the others, had it been due";
}

TEST_F(CalendarsTest, ADayRemovedBringsTheSchedulersNextStartForwardAtOnce)
{
    call("PUT", "/api/v1/settings/time-zone", {{"value", "UTC"}});
    // The calendar named default is the one of an empty CALENDAR.
    ASSERT_EQ(call("POST", "/api/v1/calendars", {{"name", "default"}})["code"], protocol::kSuccess);
    auto added = call("POST", "/api/v1/calendars/default/days", {{"add", "2027-01-01, 2027-01-02"}});
    ASSERT_EQ(added["code"], protocol::kSuccess) << added;
    const std::string id = create("NAME = d\nSCHEDULE_TYPE = D\nSTART_TIME = 09:00\nSKIP_HOLIDAY = Y");
    scheduling.tick(); // the scheduler's next look at the job: the 3rd
    EXPECT_EQ(next(id), "2027-01-03 09:00");
    call("POST", "/api/v1/calendars/default/days", {{"remove", "2027-01-02"}});
    // The test makes no tick between the removal and this read, so the new time does not depend on
    // one.
    EXPECT_EQ(next(id), "2027-01-02 09:00");

    clock.set(utc(2027, 1, 1, 9, 0, 20));
    scheduling.tick();
    // A scheduler still holding the 3rd as its next look would start nothing at this tick.
    clock.set(utc(2027, 1, 2, 9, 0, 20));
    scheduling.tick();
    EXPECT_EQ(runs(id, 1), 1u) << "the 2nd, no holiday any more, is looked at when it comes";
    // The look above returns as soon as one run has ended. The pause gives a second, wrong run
    // time to end and be counted.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(runs(id, 1), 1u) << "the 1st is a holiday still";
}

TEST_F(CalendarsTest, RefusalsSayWhatIsWrong)
{
    ASSERT_EQ(call("POST", "/api/v1/calendars", {{"name", "bank"}})["code"], protocol::kSuccess);
    const std::string job = create("NAME = j\nCALENDAR = bank");
    // Accepted although no calendar called default has been created, unlike the unknown name
    // "nope" below.
    const std::string plain = create("NAME = k\nCALENDAR = default");
    // Each row is a request, the code it must be refused with and a piece of text the error must
    // contain. For the DELETE that text holds the id of the job still using the calendar.
    struct Case {
        const char* method;
        std::string target;
        json body;
        int code;
        std::string says;
    } cases[] = {
        {"POST", "/api/v1/jobs", {{"definition", "NAME = x\nTIME_ZONE = Mars/Base"}}, protocol::kInvalidDefinition,
         "Mars/Base"},
        {"PUT", "/api/v1/jobs/" + plain + "/properties/TIME_ZONE", {{"value", "Europe/Atlantis"}},
         protocol::kInvalidValue, "Europe/Atlantis"},
        {"POST", "/api/v1/jobs", {{"definition", "NAME = x\nCALENDAR = nope"}}, protocol::kInvalidDefinition,
         "CALENDAR \"nope\" names no calendar"},
        {"PUT", "/api/v1/jobs/" + plain + "/properties/CALENDAR", {{"value", "nope"}}, protocol::kInvalidValue,
         "\"nope\""},
        {"POST", "/api/v1/calendars", {{"name", "a b"}}, protocol::kInvalidValue, "a calendar's name"},
        {"POST", "/api/v1/calendars", {{"name", "bank"}}, protocol::kInvalidValue, "exists already"},
        {"POST", "/api/v1/calendars/bank/days", {{"add", "2027-02-30"}}, protocol::kInvalidValue, "2027-02-30"},
        {"POST", "/api/v1/calendars/none/days", {{"add", "2027-02-01"}}, protocol::kBadRequest, "no calendar"},
        {"POST", "/api/v1/calendars/bank/import", {{"ics", "not a feed"}}, protocol::kInvalidValue, "not imported"},
        {"PUT", "/api/v1/settings/time-zone", {{"value", "Mars/Base"}}, protocol::kInvalidValue, "Mars/Base"},
        {"DELETE", "/api/v1/calendars/bank", nullptr, protocol::kInvalidValue, "ids " + job},
        {"GET", "/api/v1/jobs/" + job + "/next?count=0", nullptr, protocol::kBadRequest, "count"},
    };
    for (const auto& c : cases) {
        auto a = call(c.method, c.target, c.body);
        EXPECT_EQ(a["code"], c.code) << c.method << " " << c.target << ": " << a;
        EXPECT_NE(a.value("error", "").find(c.says), std::string::npos) << c.method << " " << c.target << ": " << a;
    }
    // The one calendar is "bank", so this also shows that the refused DELETE left it in place.
    EXPECT_EQ(call("GET", "/api/v1/calendars")["calendars"].size(), 1u) << "nothing refused was made";
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + plain + "/properties/CALENDAR")["value"], "default");
}
