/*
 * Checks when jobs become due, run and get their next time, on a whole server whose clock is set
 * by the test while the jobs run as real child processes. A test mostly creates jobs through the
 * API, moves the clock, calls tick() to make the scheduler act on the new time, and reads the
 * outcome back through the API. Runs end in real time, so their results are polled with a bound,
 * whatever the test clock says. Some tests go below the API and call the store and the scheduler
 * directly, to fix an order of events that requests could not.
 */
#include "server/schedule/Scheduling.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <ctime>
#include <functional>
#include <thread>

#include "ServerConfig.h"
#include "protocol/Protocol.h"
#include "server/schedule/Schedule.h"

using namespace zarnexd;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {
// Takes the month from 1 to 12 and reads the fields as local time, as the schedules do, so the
// expected texts hold in any time zone.
schedule::TimePoint localTime(int y, int mo, int d, int h, int mi)
{
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so December 2026 becomes 126 and 11.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    // A negative value lets mktime work out whether daylight saving applies on that date; 0 would
    // claim that it does not.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The order of the members matters: the server is handed the address of the clock, so the clock is
// declared first and outlives it, and the references below are bound once the server is built.
struct SchedulingTest : ::testing::Test {
    test::TempDir dir;
    // One minute before the 10:01 that many of the tests use as a start time, so nothing is due
    // until the clock is moved.
    schedule::TestTime clock{localTime(2026, 12, 22, 10, 0)};
    Server server{test::serverConfig(dir, &clock)};
    Store& store = server.store();
    Runner& runner = server.runner();
    Scheduling& scheduling = server.scheduling();
    Api& api = server.api();
    std::string auth = "Bearer " + *server.sessions().open("ann", Role::Operator);

    void TearDown() override { runner.stop(); } // runs report to the scheduler until then
    // Acts as the operator in every request. A body that is not JSON makes the parse throw, which
    // gtest reports as a failure of the test.
    json call(const std::string& method, const std::string& target, const json& body = nullptr)
    {
        return json::parse(api.handle({method, target, body.is_null() ? "" : body.dump(), auth, "127.0.0.1"}).body);
    }
};
} // namespace

TEST_F(SchedulingTest, ScheduleValuesAreCheckedAtCreateAndSet)
{
    // The error has to name the property at fault, not just refuse the definition.
    auto bad = call("POST", "/api/v1/jobs", {{"definition", "NAME = x\nSCHEDULE_TYPE = D\nSTART_TIME = 25:00"}});
    EXPECT_EQ(bad["code"], protocol::kInvalidDefinition);
    EXPECT_NE(bad["error"].get<std::string>().find("START_TIME"), std::string::npos) << bad;
    auto id = call("POST", "/api/v1/jobs", {{"definition", "NAME = x\nCOMMAND = true"}})["id"].get<std::string>();
    // A weekly schedule needs more than its type, so setting the type alone is refused, and the
    // read below shows that nothing was stored.
    auto set = call("PUT", "/api/v1/jobs/" + id + "/properties/SCHEDULE_TYPE", {{"value", "W"}});
    EXPECT_EQ(set["code"], protocol::kInvalidValue) << set;
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/SCHEDULE_TYPE")["value"], "");
}

TEST_F(SchedulingTest, DueJobsRunAndShowTheirNextTime)
{
    auto id = call("POST", "/api/v1/jobs",
                   {{"definition", "NAME = daily\nCOMMAND = echo ran\nSCHEDULE_TYPE = D\nSTART_TIME = 10:01"}})["id"]
                  .get<std::string>();
    auto manual =
        call("POST", "/api/v1/jobs", {{"definition", "NAME = manual\nCOMMAND = true"}})["id"].get<std::string>();
    // Still 10:00, so this tick starts nothing and only lets the next time be seen. The job
    // without a schedule has none.
    scheduling.tick();
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/NEXT_RUN_TIME")["value"], "2026-12-22 10:01");
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + manual + "/properties/NEXT_RUN_TIME")["value"], "");
    auto list = call("GET", "/api/v1/jobs?columns=NEXT_RUN_TIME");
    // The values stand in the order of the columns asked for, and the daily job was created first.
    EXPECT_EQ(list["jobs"][0]["values"][0], "2026-12-22 10:01");

    // The clock now stands at 10:01:30, past the start time.
    clock.advance(90s);
    scheduling.tick();
    std::string status;
    // Up to about five seconds of real time for the process to start, end and be recorded; the
    // test clock does not help here.
    for (int i = 0; i < 100 && status != "succeeded"; ++i) {
        std::this_thread::sleep_for(50ms);
        status = call("GET", "/api/v1/jobs/" + id + "/properties/LAST_RUN_STATUS")["value"];
    }
    EXPECT_EQ(status, "succeeded");
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/NEXT_RUN_TIME")["value"], "2026-12-23 10:01");
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + manual + "/properties/LAST_RUN_STATUS")["value"], "");

    // Disabling takes the job off the schedule at once.
    call("POST", "/api/v1/jobs/" + id + "/disable", json::object());
    // There is no tick between the disabling and this read, so the scheduler must have been told
    // of the change directly.
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/NEXT_RUN_TIME")["value"], "");
}

TEST_F(SchedulingTest, TheBuiltInSampleRunsOnTheFirstBusinessDayAndItsRunIsLogged)
{
    // The client's built-in sample definition, with a command that exists here.
    const std::string sample =
        "; Comments: this simple job will start Notepad on\r\n"
        ";                   the first business day of every month\r\n"
        "[Variables]\r\n"
        "NAME = Dynamic COM+ job\r\nJOB_TYPE = P\r\nCOMMAND = echo sample ran\r\nSCHEDULE_TYPE = M\r\n"
        "MONTHLY_TYPE = T\r\nDAY_NUMBER = First\r\nDAY_NAME = Weekday\r\nSLIDE_HOLIDAY = Y\r\n"
        "START_TIME = 09:00\r\nSKIP = N\r\nASYNC = Y\r\nMSG_ERROR = Y\r\nMSG_EMAIL = Y\r\n"
        "MSG_ACCOUNT = your email profile here\r\nMSG_PASSWORD = your email password here\r\n"
        "MSG_RECIPIENT = email recipient here\r\n"
        "DESCRIPTION=Every month on the first business day this job kicks off the Windows Notepad.";
    auto created = call("POST", "/api/v1/jobs", {{"definition", sample}});
    ASSERT_EQ(created["code"], protocol::kSuccess) << created;
    const std::string id = created["id"];
    // The first weekday of December is long past on the 22nd, so the next one has to be looked for
    // in January.
    scheduling.tick();
    // 1 January 2027 is a Friday: the first weekday of the next month.
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/NEXT_RUN_TIME")["value"], "2027-01-01 09:00");

    // Set to 20 seconds after the start time, jumping over the days between, in which the job was
    // never due.
    clock.set(localTime(2027, 1, 1, 9, 0) + 20s);
    scheduling.tick();
    std::string status;
    for (int i = 0; i < 100 && status != "succeeded"; ++i) {
        std::this_thread::sleep_for(50ms);
        status = call("GET", "/api/v1/jobs/" + id + "/properties/LAST_RUN_STATUS")["value"];
    }
    EXPECT_EQ(status, "succeeded");
    const std::string log = call("GET", "/api/v1/jobs/" + id + "/log?html=true")["log"];
    EXPECT_NE(log.find("sample ran"), std::string::npos) << log;
    // 1 February 2027 is a Monday, so again the first day of the month is the one that counts.
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/NEXT_RUN_TIME")["value"], "2027-02-01 09:00");
}

TEST_F(SchedulingTest, ConcurrentChangesNeverCommitAJobNoCheckApproved)
{
    // Either change alone leaves the weekly job one weekday; both together would leave none, which the
    // schedule rules refuse. However the two requests interleave, exactly one of them may win.
    for (int round = 0; round < 100; ++round) {
        // Each round makes a new job with two weekdays set, so no round depends on which thread
        // won the last.
        auto id = call("POST", "/api/v1/jobs",
                       {{"definition", "NAME = w\nCOMMAND = true\nSCHEDULE_TYPE = W\nSTART_TIME = 10:00\n"
                                       "MONDAY = Y\nTUESDAY = Y"}})["id"]
                      .get<std::string>();
        std::atomic<int> accepted{0};
        // Clears one day and counts the success. Both threads run this, hence the atomic counter.
        auto clear = [&](const char* day) {
            auto a = call("PUT", "/api/v1/jobs/" + id + "/properties/" + day, {{"value", "N"}});
            if (a["code"] == protocol::kSuccess)
                ++accepted;
        };
        std::thread monday(clear, "MONDAY"), tuesday(clear, "TUESDAY");
        monday.join();
        tuesday.join();
        // Two would mean that each change was checked against a job that still had the other day;
        // none would mean that both were refused although one was fine.
        ASSERT_EQ(accepted, 1) << "round " << round;
        auto props = call("GET", "/api/v1/jobs/" + id)["properties"];
        EXPECT_TRUE(props["MONDAY"] == "Y" || props["TUESDAY"] == "Y") << props;
    }
}

// A created job is scheduled from the properties it was created with, unless the scheduler was told of
// changes before it heard of the create: the job may have been changed or removed in that time.
TEST_F(SchedulingTest, ACreatedJobChangedBeforeTheSchedulerHearsOfItKeepsItsChange)
{
    const Properties daily{{"NAME", "d"}, {"COMMAND", "true"}, {"SCHEDULE_TYPE", "D"}, {"START_TIME", "10:01"}};
    // Each case gives what happens between the job's creation in the store and the scheduler
    // hearing of it, and the next run time expected afterwards.
    struct Case {
        const char* name;
        std::function<void(JobId)> meanwhile;
        const char* next;
    };
    const Case cases[] = {
        {"untouched", [](JobId) {}, "2026-12-22 10:01"},
        {"moved",
         [&](JobId id) {
             // The store is changed first and the scheduler told second, so that whatever it then
             // reads is already the new value.
             ASSERT_TRUE(store.updateJob(id, {{"START_TIME", "11:30"}}, {}).ok());
             scheduling.jobChanged(id);
         },
         "2026-12-22 11:30"},
        {"unscheduled",
         [&](JobId id) {
             // A blank schedule type takes the job off the schedule, so an empty next time is
             // expected.
             ASSERT_TRUE(store.updateJob(id, {{"SCHEDULE_TYPE", " "}}, {}).ok());
             scheduling.jobChanged(id);
         },
         ""},
        {"removed",
         [&](JobId id) {
             ASSERT_TRUE(store.deleteJob(id));
             scheduling.jobRemoved(id);
         },
         ""},
    };
    // Parsed once from the original properties, so in every case but the first it is out of date
    // when it reaches the scheduler.
    schedule::Parsed plan;
    ASSERT_TRUE(schedule::validate(daily, plan).ok());
    for (const auto& c : cases) {
        // Read before the job exists. A change told at any time after the creation then makes the
        // count differ; read later, it would already include that change, and the old plan would
        // look current.
        const auto told = scheduling.changesTold();
        JobId id = store.createJob(daily);
        c.meanwhile(id);
        // Handed over late on purpose, with the original properties and plan. For the moved job,
        // trusting them would give 10:01 instead of 11:30.
        scheduling.jobCreated(id, daily, plan, told);
        EXPECT_EQ(scheduling.nextRunTime(id), c.next) << c.name;
    }
}

TEST_F(SchedulingTest, AStoredMarkPastWhatTheClockHoldsIsNotWrapped)
{
    auto id = call("POST", "/api/v1/jobs",
                   {{"definition", "NAME = daily\nCOMMAND = true\nSCHEDULE_TYPE = D\nSTART_TIME = 10:01"}})["id"]
                  .get<std::string>();
    // The largest value a mark can hold, so scaling it up to a finer clock unit would overflow.
    store.setLastScheduled(std::stoll(id), INT64_MAX); // as a damaged or foreign store may hold
    // The server's own scheduler is stopped, so that only the one built below acts on this store
    // and runner.
    scheduling.stop();
    Scheduling restarted(store, runner, &clock); // the scheduler reads the marks when it starts
    restarted.tick();                            // the sanitizers catch an overflow here
    clock.advance(90s);
    restarted.tick();
    // The clock has passed 10:01, but the mark lies beyond it, so that time counts as already
    // handled and no run starts.
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/LAST_RUN_STATUS")["value"], "");
}

TEST_F(SchedulingTest, RunsRecordTheirTriggerAndACancelledRunIsNoError)
{
    // DISABLE_ON_ERROR is what makes the cancel telling: if it counted as an error, the job would
    // be disabled afterwards.
    auto id =
        call("POST", "/api/v1/jobs",
             {{"definition",
               "NAME = d\nCOMMAND = sleep 600\nSCHEDULE_TYPE = D\nSTART_TIME = 10:01\nDISABLE_ON_ERROR = Y"}})["id"]
            .get<std::string>();
    // Waits until there are enough runs and the newest is running. With any other number of runs
    // it returns null, so a run too many fails the caller's check just as a missing one does.
    auto newestRun = [&](std::size_t count) {
        json runs;
        for (int i = 0; i < 100 && (runs.size() < count || runs[0]["status"] != "running"); ++i) {
            std::this_thread::sleep_for(20ms);
            runs = call("GET", "/api/v1/jobs/" + id + "/runs")["runs"];
        }
        return runs.size() == count ? runs[0] : json();
    };
    scheduling.tick();
    clock.advance(90s);
    scheduling.tick();
    json run = newestRun(1);
    EXPECT_EQ(run["trigger"], "schedule") << run;
    // Indexing "trigger" above has turned a null run into an object, so value() can fall back to
    // "0" here instead of throwing.
    auto cancelled = call("POST", "/api/v1/runs/" + run.value("id", "0") + "/cancel");
    EXPECT_EQ(cancelled["code"], protocol::kSuccess) << cancelled;
    scheduling.tick(); // the end of the run is handled here
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/DISABLED")["value"], "");

    // The server was down over the next time: the late run makes up for it.
    clock.advance(24h + 10min);
    // The clock stood at 10:01:30 and is now at 10:11:30 the next day, ten and a half minutes
    // after the due time. The first run, 30 seconds late, still counted as "schedule"; this one is
    // recorded as a catch-up.
    scheduling.tick();
    EXPECT_EQ(newestRun(2)["trigger"], "catch-up");
}

// DELETE_RULE = Y removes a one-time job once a run its schedule started ended well; a failure, a run by
// hand or another rule keeps it.
TEST_F(SchedulingTest, AOneTimeJobWithDeleteRuleGoesOnceItsScheduledRunEndedWell)
{
    struct Case {
        std::string name;
        std::string more;
        bool removed;
    };
    // With IGNORE_ERRORS an exit code of 3 counts as having ended well, so the third job goes
    // while the second, with the same command, stays.
    const std::vector<Case> cases = {
        {"succeeded", "COMMAND = true\nDELETE_RULE = Y", true},
        {"failed", "COMMAND = exit 3\nDELETE_RULE = Y", false},
        {"failed, errors ignored", "COMMAND = exit 3\nDELETE_RULE = Y\nIGNORE_ERRORS = Y", true},
        {"no rule", "COMMAND = true\nDELETE_RULE = N", false},
    };
    // Begins and ends with a line break because it is put between the name and the lines of each
    // case.
    const std::string once = "\nSCHEDULE_TYPE = O\nSTART_DATE = 2026-12-22\nSTART_TIME = 10:01\n";
    std::vector<std::string> ids;
    for (const Case& c : cases)
        ids.push_back(call("POST", "/api/v1/jobs", {{"definition", "NAME = " + c.name + once + c.more}})["id"]
                          .get<std::string>());
    // By hand, before its time: the job stays for the run its schedule starts.
    const std::string byHand =
        call("POST", "/api/v1/jobs",
             {{"definition", "NAME = by hand\nCOMMAND = true\nDELETE_RULE = Y\nSCHEDULE_TYPE = O\n"
                             "START_DATE = 2026-12-30\nSTART_TIME = 10:01"}})["id"]
            .get<std::string>();
    // Waits for the run to end, so if a run by hand could remove the job, that would already be
    // under way before the first tick. Its own date lies eight days ahead and is not reached here.
    auto ran = call("POST", "/api/v1/jobs/" + byHand + "/run", {{"wait", true}});
    EXPECT_EQ(ran["exit_code"], 0) << ran;

    scheduling.tick();
    clock.advance(90s);
    scheduling.tick();
    // A job that is gone answers with an error, which counts as ended too: otherwise the jobs that
    // are removed would use up the whole wait.
    auto ended = [&](const std::string& id) {
        json r = call("GET", "/api/v1/jobs/" + id + "/runs");
        return r["code"] != protocol::kSuccess || (r["runs"].size() == 1 && r["runs"][0]["status"] != "running");
    };
    for (const std::string& id : ids)
        for (int i = 0; i < 200 && !ended(id); ++i)
            std::this_thread::sleep_for(20ms);
    runner.stop(); // every run's end has been told to its observers
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Compares two truths: whether the job is gone, and whether it should be. A job wrongly
        // kept fails as well as one wrongly removed.
        EXPECT_EQ(call("GET", "/api/v1/jobs/" + ids[i])["code"] == protocol::kNoSuchJob, cases[i].removed);
    }
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + byHand)["code"], protocol::kSuccess);
}
