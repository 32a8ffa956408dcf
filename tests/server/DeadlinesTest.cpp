// The deadlines' watch on a clock the tests move: a late start, a run past MAX_DURATION and a missing success
// are each told once per due time, and the values the deadline properties take.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "HookSink.h"
#include "TestSupport.h"
#include "server/core/DeadlineValues.h"
#include "server/notify/Deadlines.h"
#include "server/notify/Hooks.h"
#include "server/store/sqlite/SqliteStore.h"

using namespace zarnexd;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// 2027-01-04 00:00 UTC, a Monday.
const schedule::TimePoint kDay = schedule::TimePoint(std::chrono::sys_days(std::chrono::year(2027) / 1 / 4));

std::int64_t ms(schedule::TimePoint t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct Raised {
    JobId job;
    std::string event, what;
    json extra;
};

// The watch holds on to the store and the clock, so a test's Deadlines has to go before they do;
// as a local of the test body it does.
struct DeadlinesTest : ::testing::Test {
    test::TempDir dir;
    SqliteStore store{dir.file("jobs.db")};
    // Stands at 09:00 when watch() is called, since no test moves it earlier, and that moment
    // decides which deadlines had passed before the watch began.
    schedule::TestTime clock{kDay + 9h};
    std::vector<Raised> raised;

    std::unique_ptr<Deadlines> watch()
    {
        auto d = std::make_unique<Deadlines>(store, &clock);
        // Keeps what is told in the order it came. The extra text is parsed here, so anything that
        // is not JSON throws and fails the test at the check that raised it.
        d->addListener([this](const Properties&, JobId id, const std::string& event, const std::string& what,
                              const std::string& extra) {
            raised.push_back({id, event, what, json::parse(extra)});
        });
        return d;
    }
    // The check at `t`; answers the events it raised.
    std::vector<std::string> at(Deadlines& d, schedule::TimePoint t)
    {
        clock.set(t);
        // raised keeps growing over a whole test, so the answer begins at the size it had before
        // this check; an event told twice would show in the later answer.
        const std::size_t before = raised.size();
        d.check();
        std::vector<std::string> out;
        for (std::size_t i = before; i < raised.size(); ++i)
            out.push_back(raised[i].event + " " + std::to_string(raised[i].job));
        return out;
    }
    using Events = std::vector<std::string>;
};

TEST_F(DeadlinesTest, ADueTimeNotStartedWithinLateAfterIsLateOnce)
{
    // A bare 15 is minutes, so the 10:00 start has its deadline at 10:15.
    const Properties daily = {
        {"NAME", "daily"}, {"SCHEDULE_TYPE", "D"}, {"START_TIME", "10:00"}, {"TIME_ZONE", "UTC"}, {"LATE_AFTER", "15"}};
    const JobId job = store.createJob(daily);
    Properties disabled = daily;
    disabled["DISABLED"] = "Y";
    store.createJob(disabled);
    auto d = watch();
    const std::string id = std::to_string(job);
    EXPECT_EQ(at(*d, kDay + 10h + 14min), Events{}) << "its 15 minutes are not over";
    EXPECT_EQ(at(*d, kDay + 10h + 16min), Events{"late " + id});
    EXPECT_EQ(raised.back().extra["due"], "2027-01-04T10:00:00.000Z");
    EXPECT_EQ(at(*d, kDay + 12h), Events{}) << "once per due time";
    // The next day's run starts within its 15 minutes: nothing to tell.
    store.startRun(job, ms(kDay + 24h + 10h + 5min), RunTrigger::Schedule);
    EXPECT_EQ(at(*d, kDay + 24h + 11h), Events{});
    // Two days without a start, seen in one look: each due time once.
    EXPECT_EQ(at(*d, kDay + 72h + 11h), (Events{"late " + id, "late " + id}));
    // The last look was on the 5th at 11:00, so the due times of the 6th and the 7th both ran out
    // since. They are told oldest first, which leaves the 7th at the back.
    EXPECT_EQ(raised.back().extra["due"], "2027-01-07T10:00:00.000Z");
}

TEST_F(DeadlinesTest, ADueTimeWhoseDeadlinePassedBeforeTheWatchBeganIsNotTold)
{
    store.createJob({{"NAME", "daily"},
                     {"SCHEDULE_TYPE", "D"},
                     {"START_TIME", "08:00"},
                     {"TIME_ZONE", "UTC"},
                     {"LATE_AFTER", "30min"}});
    auto d = watch(); // at 09:00, past 08:30
    EXPECT_EQ(at(*d, kDay + 23h), Events{});
    EXPECT_EQ(at(*d, kDay + 24h + 8h + 31min).size(), 1u);
}

TEST_F(DeadlinesTest, ARunPastMaxDurationOverranOnceAndGoesToTheHooks)
{
    test::HookSink sink;
    Hooks hooks(store, WebhookSettings{}, nullptr);
    ASSERT_TRUE(hooks.start());
    auto d = watch();
    // A second listener beside the recording one: both get the event. It holds hooks by reference,
    // which works because hooks is declared before d and so outlives it.
    d->addListener([&](const Properties& job, JobId id, const std::string& event, const std::string& what,
                       const std::string& extra) { hooks.jobEvent(job, id, event, what, extra); });
    const Properties job = {{"NAME", "long"}, {"MAX_DURATION", "2"}, {"MSG_WEBHOOK", sink.url()}};
    const Properties plain = {{"NAME", "no limit"}};
    // These runs are not in the store; the watch learns of them from runRecorded, with the job's
    // properties handed in alongside.
    RunRecord run;
    run.id = 11;
    run.jobId = 5;
    run.startedMs = ms(kDay + 9h);
    d->runRecorded(job, run);
    RunRecord other = run;
    other.id = 12;
    other.jobId = 6;
    d->runRecorded(plain, other);
    EXPECT_EQ(at(*d, kDay + 9h + 1min), Events{});
    // Started at 09:00 with 2 minutes allowed: standing at 09:02 exactly is already too long. Job
    // 6 has no limit and stays silent.
    EXPECT_EQ(at(*d, kDay + 9h + 2min), Events{"overran 5"});
    EXPECT_EQ(at(*d, kDay + 9h + 30min), Events{});
    EXPECT_EQ(raised.back().extra["run"]["id"], 11);
    run.status = RunStatus::Succeeded;
    // An event raised by runEnded itself would come before the next at() begins to count; the
    // single delivery checked at the end covers that case.
    d->runEnded(job, run);
    // A run that ended in time is not told.
    run.id = 13;
    run.startedMs = ms(kDay + 10h);
    d->runRecorded(job, run);
    d->runEnded(job, run);
    EXPECT_EQ(at(*d, kDay + 11h), Events{});

    // Delivery may still be under way when check() returns, so the sink is read once the hooks are
    // idle.
    ASSERT_TRUE(hooks.waitIdle(10s));
    ASSERT_EQ(sink.taken().size(), 1u);
    EXPECT_EQ(sink.taken()[0].header("X-Zarnex-Event"), "overran");
    json body = json::parse(sink.taken()[0].body);
    EXPECT_EQ(body["event"], "overran");
    EXPECT_EQ(body["job"]["id"], 5);
    EXPECT_EQ(body["run"]["id"], 11);
    EXPECT_EQ(body["max_duration_ms"], 120'000);
}

TEST_F(DeadlinesTest, NoSuccessWithinItsHoursIsMissedOncePerDueSuccess)
{
    const JobId job = store.createJob({{"NAME", "hourly"}, {"SUCCESS_WITHIN", "2"}});
    const JobId never = store.createJob({{"NAME", "never ran"}, {"SUCCESS_WITHIN", "3h"}});
    // The two hours count from the run's end at 08:00:00, not from its start a second earlier,
    // which makes the success due at 10:00.
    auto run = store.startRun(job, ms(kDay + 8h) - 1000, RunTrigger::Manual);
    store.finishRun(run, ms(kDay + 8h), 0, RunStatus::Succeeded, "", 0);
    // A failure does not count.
    run = store.startRun(job, ms(kDay + 9h), RunTrigger::Manual);
    // Ends at 09:00:01. Taken for a success, it would move the due time to 11:00:01 and nothing
    // would be told at 10:00.
    store.finishRun(run, ms(kDay + 9h) + 1000, 1, RunStatus::Failed, "", 0);
    auto d = watch(); // at 09:00
    const std::string a = std::to_string(job), b = std::to_string(never);
    EXPECT_EQ(at(*d, kDay + 9h + 59min), Events{});
    EXPECT_EQ(at(*d, kDay + 10h), Events{"missed " + a});
    EXPECT_EQ(raised.back().extra["last_success"], "2027-01-04T08:00:00.000Z");
    EXPECT_EQ(at(*d, kDay + 11h), Events{});
    EXPECT_EQ(at(*d, kDay + 12h), Events{"missed " + b}) << "three hours from the watch's start";
    // A success moves the due time on: missed again two hours after it, once.
    RunRecord ok;
    // This success is told to the watch and not written to the store, so the new due time, 12:00 +
    // 2 h = 14:00, has to come from runEnded.
    ok.id = 99;
    ok.jobId = job;
    ok.status = RunStatus::Succeeded;
    ok.endedMs = ms(kDay + 12h);
    d->runEnded(*store.jobProperties(job), ok);
    EXPECT_EQ(at(*d, kDay + 13h), Events{});
    EXPECT_EQ(at(*d, kDay + 14h), Events{"missed " + a});
    EXPECT_EQ(at(*d, kDay + 20h), Events{});
}

TEST(DeadlineValues, BareNumbersCountInTheirPropertysUnit)
{
    struct Case {
        const char* name;
        const char* value;
        std::optional<long long> seconds; // nullopt: refused; 0: no deadline
    };
    const Case cases[] = {
        {"LATE_AFTER", "15", 900},
        {"MAX_DURATION", "90s", 90},
        {"MAX_DURATION", " 2h ", 7200},
        {"SUCCESS_WITHIN", "26", 93600},
        {"SUCCESS_WITHIN", "30min", 1800},
        {"LATE_AFTER", "", 0},
        {"LATE_AFTER", "0", 0},
        {"LATE_AFTER", "-5", std::nullopt},
        {"LATE_AFTER", "1.5", std::nullopt},
        {"LATE_AFTER", "5 min", std::nullopt},
        {"LATE_AFTER", "5mins", std::nullopt},
        {"SUCCESS_WITHIN", "367d", std::nullopt},
        {"MAX_DURATION", "99999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = parseDeadline(c.name, c.value);
        SCOPED_TRACE(std::string(c.name) + " = \"" + c.value + "\"");
        ASSERT_EQ(d.ok(), c.seconds.has_value()) << (d.ok() ? "" : d.error().message);
        if (d) {
            // An accepted value may hold no duration at all, read here as zero. A bare 26 for
            // SUCCESS_WITHIN is hours: 93,600 s, compared as 93,600,000 ms.
            EXPECT_EQ(d->value_or(0ms).count(), *c.seconds * 1000);
        }
    }
}

} // namespace
