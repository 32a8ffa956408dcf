/*
 * Drives a Scheduler through a clock that moves only when a test sets it, and compares the starts,
 * marks and disabling that reach its hooks with hand-worked times. The usual path is to store a
 * job, set the clock, call tick() and read what the hooks recorded. SchedulerTest and Retries let
 * the scheduler query a fake job table, while ToldSchedulerTest hands it jobs through set(),
 * add(), load() and remove(). Two tests run the real background thread and so guard what they
 * record with a mutex. Order matters throughout: a job first seen after its due time is treated
 * differently from one already known before it.
 */
#include "server/schedule/Schedule.h"

#include "tests/server/schedule/Deadline.h"
#include "tests/server/schedule/TestTimes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

namespace schedule {
namespace {

using namespace schedule::test;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The server side as the scheduler sees it: a job table that keeps what the hooks write.
struct FakeServer {
    // The only state that outlives a restart in these tests. Tests also edit it directly, to play
    // a user changing a property or a run still in progress.
    std::map<std::string, JobState> jobs;
    std::vector<std::pair<std::string, TimePoint>> started;
    std::vector<std::string> disabled;
    int queries = 0;

    // The lambdas are matched to the fields of Hooks by position, so their order must follow that
    // struct. They capture this, so the FakeServer must stay in place and outlive the scheduler
    // using them. The hooks that write use jobs.at(), which throws for an unknown id, so a write
    // for a job that is gone cannot pass unnoticed.
    Scheduler::Hooks hooks()
    {
        return {[this] {
                    ++queries;
                    // The scheduler gets copies, so a change to the table shows only at its next
                    // query. The map hands jobs over in id order.
                    std::vector<JobState> out;
                    for (const auto& [id, j] : jobs)
                        out.push_back(j);
                    return out;
                },
                [this](const std::string& id, TimePoint due) { started.emplace_back(id, due); },
                [this](const std::string& id, TimePoint due) { jobs.at(id).lastScheduled = due; },
                [this](const std::string& id) {
                    jobs.at(id).properties["DISABLED"] = "Y";
                    disabled.push_back(id);
                },
                [this](const std::string& id) { jobs.at(id).properties["SKIP"] = "N"; }};
    }

    // An empty last means that no due time of the job was handled yet, which decides whether a
    // missed time is caught up. Adding an id again replaces the whole job.
    void add(const std::string& id, Properties p, std::optional<TimePoint> last = std::nullopt)
    {
        jobs[id] = JobState{id, std::move(p), last, false};
    }
    // Returns the due times the scheduler passed to the start hook, in start order, not the clock
    // times of the ticks.
    std::vector<TimePoint> startsOf(const std::string& id) const
    {
        std::vector<TimePoint> out;
        for (const auto& [j, due] : started)
            if (j == id)
                out.push_back(due);
        return out;
    }
};

const Properties daily{{"SCHEDULE_TYPE", "D"}, {"START_TIME", "09:00"}};

// Takes its own copy of p, so the shared daily stays unchanged. A key in more replaces the old
// value: with(daily, {{"START_TIME", "02:30"}}) is still a "D" job, only at 02:30.
Properties with(Properties p, std::initializer_list<std::pair<const std::string, std::string>> more)
{
    for (const auto& [k, v] : more)
        p[k] = v;
    return p;
}

class SchedulerTest : public BerlinTime {
protected:
    // One hour before the 09:00 of daily. The clock and server must be declared before scheduler,
    // whose initializer uses both and which is destroyed first.
    TestTime clock{cet(2026, 1, 5, 8, 0)};
    FakeServer server;
    std::unique_ptr<Scheduler> scheduler = std::make_unique<Scheduler>(clock, server.hooks());

    void tickAt(TimePoint t)
    {
        clock.set(t);
        scheduler->tick();
    }
    // Ticks every `step` from now up to and including `until`, as the real loop would.
    void runUntil(TimePoint until, seconds step = seconds(30))
    {
        // Stops at the last whole step that does not pass until, and leaves the clock there. From
        // 08:00 to 12:00 in steps of 7 seconds the last tick is at 11:59:59, and a following call
        // goes on from that point.
        while (clock.now() + step <= until)
            tickAt(clock.now() + step);
    }
    // A new process over the same stored jobs.
    void restartAt(TimePoint t)
    {
        // Everything the old scheduler kept in memory, such as pending retries, is dropped; the
        // new one knows only what the job table holds.
        clock.set(t);
        scheduler = std::make_unique<Scheduler>(clock, server.hooks());
        scheduler->tick();
    }
};

TEST_F(SchedulerTest, StartsADailyJobOncePerDayAtItsTime)
{
    server.add("1", daily);
    // The first look at 08:00 comes before the due time, so 09:00 of the same day counts as a
    // normal start.
    scheduler->tick();
    runUntil(cet(2026, 1, 7, 12, 0));
    EXPECT_EQ(server.startsOf("1"), (std::vector{cet(2026, 1, 5, 9, 0), cet(2026, 1, 6, 9, 0), cet(2026, 1, 7, 9, 0)}));
    EXPECT_EQ(server.jobs["1"].lastScheduled, cet(2026, 1, 7, 9, 0));
}

TEST_F(SchedulerTest, IntervalJobRunsOnItsGrid)
{
    // The grid begins at START_TIME: 08:10, 08:30, 08:50. The next point, 09:10, lies past
    // END_TIME.
    server.add("1", {{"SCHEDULE_TYPE", "I"}, {"INTERVAL", "20"}, {"START_TIME", "08:10"}, {"END_TIME", "09:00"}});
    scheduler->tick();
    // Steps of 7 seconds miss the grid points: the tick for 08:10 comes at 08:10:02. The expected
    // values therefore show that the planned time is reported, not the time of the tick.
    runUntil(cet(2026, 1, 5, 12, 0), seconds(7));
    EXPECT_EQ(server.startsOf("1"),
              (std::vector{cet(2026, 1, 5, 8, 10), cet(2026, 1, 5, 8, 30), cet(2026, 1, 5, 8, 50)}));
}

TEST_F(SchedulerTest, JobCreatedBetweenTicksKeepsADueTimeInBetween)
{
    // Gives the scheduler an earlier look to count from. The new job has no mark, so its 09:00 is
    // found only because it falls between the looks at 08:59:59 and 09:00:01.
    scheduler->tick();
    tickAt(cet(2026, 1, 5, 8, 59, 59));
    server.add("1", daily); // created just before 09:00, first seen just after
    tickAt(cet(2026, 1, 5, 9, 0, 1));
    EXPECT_EQ(server.startsOf("1"), std::vector{cet(2026, 1, 5, 9, 0)});
}

TEST_F(SchedulerTest, JobThatNeverRanIsNotCaughtUpAtStartUp)
{
    server.add("1", daily);
    // Here the first look of a new process comes an hour after 09:00. With no mark there is no
    // sign that the job was due before, so it waits for the next day.
    restartAt(cet(2026, 1, 5, 10, 0));
    runUntil(cet(2026, 1, 6, 8, 59));
    EXPECT_TRUE(server.started.empty());
    runUntil(cet(2026, 1, 6, 9, 1));
    EXPECT_EQ(server.startsOf("1"), std::vector{cet(2026, 1, 6, 9, 0)});
}

TEST_F(SchedulerTest, DowntimeCatchesUpOnceNotOncePerMissedTime)
{
    server.add("daily", daily, cet(2026, 1, 1, 9, 0));
    server.add("every10", {{"SCHEDULE_TYPE", "I"}, {"INTERVAL", "10"}}, cet(2026, 1, 1, 9, 0));
    // A one-time job has no later time to fall back on, so its missed 3 January is started two
    // days late rather than lost.
    server.add("once", {{"SCHEDULE_TYPE", "O"}, {"START_DATE", "2026-01-03"}, {"START_TIME", "12:00"}},
               cet(2026, 1, 1, 9, 0));
    restartAt(cet(2026, 1, 5, 12, 3));
    // Each at once, with its latest missed time; the interval job's next time is 7 minutes away.
    EXPECT_EQ(server.startsOf("daily"), std::vector{cet(2026, 1, 5, 9, 0)});
    EXPECT_EQ(server.startsOf("every10"), std::vector{cet(2026, 1, 5, 12, 0)});
    EXPECT_EQ(server.startsOf("once"), std::vector{cet(2026, 1, 3, 12, 0)});
    // Ends just before 12:10, so a second catch-up for any of the three jobs would show as a
    // fourth start.
    runUntil(cet(2026, 1, 5, 12, 9));
    EXPECT_EQ(server.started.size(), 3u);
    runUntil(cet(2026, 1, 5, 12, 11));
    EXPECT_EQ(server.startsOf("every10").back(), cet(2026, 1, 5, 12, 10));
}

TEST_F(SchedulerTest, MissedTimeMergesIntoANextTimeJustAfterStartUp)
{
    server.add("daily", daily, cet(2026, 1, 3, 9, 0));
    server.add("every2", {{"SCHEDULE_TYPE", "I"}, {"INTERVAL", "2"}}, cet(2026, 1, 3, 9, 0));
    // The next times are 30 seconds and two and a half minutes away, close enough that the missed
    // run is dropped in favour of the coming one. In the test above, a next time 7 minutes away
    // did not hold the catch-up back.
    restartAt(cet(2026, 1, 5, 8, 57, 30)); // both missed 08:56 and before; next times 08:58 and 09:00
    EXPECT_TRUE(server.started.empty());
    runUntil(cet(2026, 1, 5, 9, 0, 30));
    EXPECT_EQ(server.startsOf("daily"), std::vector{cet(2026, 1, 5, 9, 0)});
    EXPECT_EQ(server.startsOf("every2"), (std::vector{cet(2026, 1, 5, 8, 58), cet(2026, 1, 5, 9, 0)}));
}

TEST_F(SchedulerTest, RestartJustAfterADueTimeStartsItOnce)
{
    server.add("1", daily, cet(2026, 1, 4, 9, 0));
    // 09:00 is both a missed time after the stored mark and only 20 seconds old. The ticks that
    // follow must not start it a second time.
    restartAt(cet(2026, 1, 5, 9, 0, 20));
    runUntil(cet(2026, 1, 5, 9, 10));
    EXPECT_EQ(server.startsOf("1"), std::vector{cet(2026, 1, 5, 9, 0)});
}

TEST_F(SchedulerTest, DueTimeWhileRunningIsSkippedNotQueued)
{
    server.add("1", {{"SCHEDULE_TYPE", "I"}, {"INTERVAL", "10"}});
    scheduler->tick();
    server.jobs["1"].running = true;
    // Passes 08:10 and 08:20 while the job is running, and both are given up.
    runUntil(cet(2026, 1, 5, 8, 25));
    EXPECT_TRUE(server.started.empty());
    server.jobs["1"].running = false;
    // A queued start would show up here, at the first tick after the run ended. The job must wait
    // for its next grid point, 08:30.
    runUntil(cet(2026, 1, 5, 8, 29, 30));
    EXPECT_TRUE(server.started.empty());
    runUntil(cet(2026, 1, 5, 8, 31));
    EXPECT_EQ(server.startsOf("1"), std::vector{cet(2026, 1, 5, 8, 30)});
}

TEST_F(SchedulerTest, AsyncJobMayStartWhileRunning)
{
    // The same job and times as in the test above; ASYNC alone makes 08:10 and 08:20 start despite
    // the run in progress.
    server.add("1", {{"SCHEDULE_TYPE", "I"}, {"INTERVAL", "10"}, {"ASYNC", "Y"}});
    scheduler->tick();
    server.jobs["1"].running = true;
    runUntil(cet(2026, 1, 5, 8, 25));
    EXPECT_EQ(server.startsOf("1"), (std::vector{cet(2026, 1, 5, 8, 10), cet(2026, 1, 5, 8, 20)}));
}

TEST_F(SchedulerTest, SkipPassesOverOneTimeThenClears)
{
    server.add("1", with(daily, {{"SKIP", "Y"}}));
    scheduler->tick();
    // nextRun() already leaves out the time to be skipped, so at 08:00 on the 5th it answers with
    // the 6th, in line with what the scheduler then does.
    EXPECT_EQ(nextRun(server.jobs["1"].properties, clock.now()), cet(2026, 1, 6, 9, 0));
    runUntil(cet(2026, 1, 5, 12, 0));
    EXPECT_TRUE(server.started.empty());
    // The flag is cleared as the skipped time goes by. If it stayed "Y", the 09:00 of the 6th
    // would be passed over too.
    EXPECT_EQ(server.jobs["1"].properties["SKIP"], "N");
    runUntil(cet(2026, 1, 6, 12, 0));
    EXPECT_EQ(server.startsOf("1"), std::vector{cet(2026, 1, 6, 9, 0)});
}

TEST_F(SchedulerTest, DisabledJobNeverStartsAndEnablingDoesNotCatchUp)
{
    server.add("1", with(daily, {{"DISABLED", "Y"}}), cet(2026, 1, 1, 9, 0));
    scheduler->tick();
    runUntil(cet(2026, 1, 7, 12, 0), minutes(5));
    EXPECT_TRUE(server.started.empty());
    // The clock stands at 12:00 on the 7th and the stored mark began at the 1st. Neither the days
    // spent disabled nor the 09:00 of this same day may start now.
    server.jobs["1"].properties["DISABLED"] = "N";
    runUntil(cet(2026, 1, 8, 8, 59), minutes(1));
    EXPECT_TRUE(server.started.empty());
    runUntil(cet(2026, 1, 8, 9, 1), minutes(1));
    EXPECT_EQ(server.startsOf("1"), std::vector{cet(2026, 1, 8, 9, 0)});
}

TEST_F(SchedulerTest, ChangedScheduleCountsFromTheChange)
{
    // With this mark, 08:00 on the 5th would look like a missed time once START_TIME is changed at
    // 08:30. The new schedule must count from the change, not from the old mark.
    server.add("1", daily, cet(2026, 1, 4, 9, 0));
    restartAt(cet(2026, 1, 5, 8, 30));
    EXPECT_TRUE(server.started.empty());
    server.jobs["1"].properties["START_TIME"] = "08:00"; // already past today: tomorrow, not at once
    runUntil(cet(2026, 1, 6, 8, 30));
    EXPECT_EQ(server.startsOf("1"), std::vector{cet(2026, 1, 6, 8, 0)});
}

TEST_F(SchedulerTest, DailyJobInTheSkippedHourRunsOnce)
{
    clock.set(cet(2026, 3, 28, 12, 0));
    // On 29 March 2026 local time jumps from 02:00 to 03:00, so 02:30 does not exist. The run
    // moves to 03:00 summer time, the first moment after the gap, and is not dropped.
    server.add("1", with(daily, {{"START_TIME", "02:30"}}));
    scheduler->tick();
    runUntil(cest(2026, 3, 29, 12, 0));
    EXPECT_EQ(server.startsOf("1"), std::vector{cest(2026, 3, 29, 3, 0)});
}

TEST_F(SchedulerTest, DailyJobInTheRepeatedHourRunsOnce)
{
    clock.set(cest(2026, 10, 24, 12, 0));
    // On 25 October 2026 the clock goes back from 03:00 to 02:00, so 02:30 comes twice. Only the
    // first, still in summer time, counts; the ticks run on past the second to show that it starts
    // nothing.
    server.add("1", with(daily, {{"START_TIME", "02:30"}}));
    scheduler->tick();
    runUntil(cet(2026, 10, 25, 12, 0));
    EXPECT_EQ(server.startsOf("1"), std::vector{cest(2026, 10, 25, 2, 30)});
}

// The catch-up looks back from now; across a change of the clocks it finds the time that ran.
TEST_F(SchedulerTest, CatchUpAcrossAChangeOfTheClocks)
{
    server.add("spring", with(daily, {{"START_TIME", "02:30"}}), cet(2026, 3, 28, 2, 30));
    server.add("autumn", with(daily, {{"START_TIME", "02:30"}}), cest(2026, 10, 24, 2, 30));
    // The mark of "autumn" is still in the future at this point, so this restart must not start
    // it. "spring" has to be checked before the next restart, which can catch it up again.
    restartAt(cest(2026, 3, 29, 4, 0));
    EXPECT_EQ(server.startsOf("spring"), std::vector{cest(2026, 3, 29, 3, 0)}); // the skipped hour's start
    restartAt(cet(2026, 10, 25, 4, 0));
    EXPECT_EQ(server.startsOf("autumn"), std::vector{cest(2026, 10, 25, 2, 30)}); // the first pass
}

// Tests what follows a failed run: retries, disabling, or neither. The fake server does not set
// running by itself, so a started job counts as finished unless a test says otherwise.
class Retries : public SchedulerTest {
protected:
    // A job that ran at 09:00 and failed at 09:01.
    void failFirstRun(Properties p)
    {
        server.add("1", std::move(p));
        scheduler->tick();
        runUntil(cet(2026, 1, 5, 9, 0, 30));
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(server.started.size(), 1u);
        // The end of the run is put a minute after its start so that tests can tell which of the
        // two a retry interval is counted from.
        clock.set(cet(2026, 1, 5, 9, 1));
        scheduler->runFinished("1", true);
    }
};

TEST_F(Retries, RetryCountAndIntervalAreKept)
{
    // The wait is counted from the end of each failed run: the first ended at 09:01, so the retry
    // is due at 09:06; that one fails at 09:06, so the next is due at 09:11.
    failFirstRun(with(daily, {{"RETRY_ON_ERROR", "Y"}, {"NUMBER_OF_RETRIES", "2"}, {"RETRY_INTERVAL", "5"}}));
    // Steps of one second put a tick on the last second before the retry and on the exact second
    // it is due.
    runUntil(cet(2026, 1, 5, 9, 5, 59), seconds(1));
    EXPECT_EQ(server.started.size(), 1u);
    runUntil(cet(2026, 1, 5, 9, 6), seconds(1));
    ASSERT_EQ(server.started.size(), 2u);
    scheduler->runFinished("1", true);
    runUntil(cet(2026, 1, 5, 9, 11), seconds(1));
    ASSERT_EQ(server.started.size(), 3u);
    // The second retry has failed as well, which uses up the count of two. The daily schedule
    // itself is not affected.
    scheduler->runFinished("1", true);
    runUntil(cet(2026, 1, 5, 12, 0));
    EXPECT_EQ(server.started.size(), 3u) << "only two retries";
    EXPECT_TRUE(server.disabled.empty());
    runUntil(cet(2026, 1, 6, 9, 1));
    EXPECT_EQ(server.started.size(), 4u) << "the next day runs as usual";
}

TEST_F(Retries, SuccessEndsTheRetries)
{
    failFirstRun(with(daily, {{"RETRY_ON_ERROR", "Y"}, {"NUMBER_OF_RETRIES", "3"}, {"RETRY_INTERVAL", "0"}}));
    // An interval of 0 makes the retry due at the moment of the failure, so a tick without moving
    // the clock is enough.
    tickAt(clock.now());
    ASSERT_EQ(server.started.size(), 2u);
    // Success ends the series although only one of the three allowed retries was used.
    scheduler->runFinished("1", false);
    runUntil(cet(2026, 1, 5, 12, 0));
    EXPECT_EQ(server.started.size(), 2u);
}

TEST_F(Retries, RetryWaitsWhileARunIsInProgress)
{
    failFirstRun(with(daily, {{"RETRY_ON_ERROR", "Y"}, {"RETRY_INTERVAL", "1"}}));
    server.jobs["1"].running = true; // a manual run
    // The retry is due at 09:02 but is held back for as long as the job runs. Unlike a scheduled
    // time it is not given up: the first tick after the run starts it.
    runUntil(cet(2026, 1, 5, 9, 30));
    EXPECT_EQ(server.started.size(), 1u);
    server.jobs["1"].running = false;
    tickAt(clock.now() + seconds(1));
    EXPECT_EQ(server.started.size(), 2u);
}

TEST_F(Retries, DisableOnErrorAfterTheLastRetry)
{
    failFirstRun(with(
        daily,
        {{"RETRY_ON_ERROR", "Y"}, {"NUMBER_OF_RETRIES", "1"}, {"RETRY_INTERVAL", "1"}, {"DISABLE_ON_ERROR", "Y"}}));
    runUntil(cet(2026, 1, 5, 9, 2));
    // The job must stay enabled while a retry is still to come, since a disabled job would not be
    // started again.
    EXPECT_TRUE(server.disabled.empty());
    ASSERT_EQ(server.started.size(), 2u);
    scheduler->runFinished("1", true);
    // Disabling is checked after a further tick, not straight after runFinished().
    tickAt(clock.now() + seconds(1));
    EXPECT_EQ(server.disabled, std::vector<std::string>{"1"});
    EXPECT_EQ(server.jobs["1"].properties["DISABLED"], "Y");
    runUntil(cet(2026, 1, 7, 12, 0), minutes(5));
    EXPECT_EQ(server.started.size(), 2u);
}

TEST_F(Retries, DisableOnErrorWithoutRetries)
{
    failFirstRun(with(daily, {{"DISABLE_ON_ERROR", "Y"}}));
    // With no retry to wait for, the first failure already disables the job.
    tickAt(clock.now());
    EXPECT_EQ(server.disabled, std::vector<std::string>{"1"});
}

TEST_F(Retries, IgnoredErrorsCountAsSuccess)
{
    // IGNORE_ERRORS outranks both other settings: the failed run brings neither a retry nor
    // disabling.
    failFirstRun(with(daily, {{"IGNORE_ERRORS", "Y"}, {"RETRY_ON_ERROR", "Y"}, {"DISABLE_ON_ERROR", "Y"}}));
    runUntil(cet(2026, 1, 5, 12, 0));
    EXPECT_EQ(server.started.size(), 1u);
    EXPECT_TRUE(server.disabled.empty());
}

TEST_F(Retries, FinishedRunOfAGoneJobIsForgotten)
{
    failFirstRun(with(daily, {{"RETRY_ON_ERROR", "Y"}, {"DISABLE_ON_ERROR", "Y"}}));
    // The failure of "1" was reported before the job vanished, while "nope" never existed. Both
    // must be dropped without a hook call, as disabling either would throw in jobs.at().
    server.jobs.clear();
    scheduler->runFinished("nope", true);
    runUntil(cet(2026, 1, 5, 12, 0));
    EXPECT_EQ(server.started.size(), 1u);
    EXPECT_TRUE(server.disabled.empty());
}

TEST_F(SchedulerTest, InvalidStoredScheduleIsNeverStarted)
{
    // "bad" comes before "good" in the map, so the scheduler meets the unreadable time first and
    // must still go on to the next job.
    server.add("bad", {{"SCHEDULE_TYPE", "D"}, {"START_TIME", "9 o'clock"}});
    server.add("good", daily);
    scheduler->tick();
    runUntil(cet(2026, 1, 5, 10, 0), minutes(1));
    EXPECT_EQ(server.startsOf("bad"), std::vector<TimePoint>{});
    EXPECT_EQ(server.startsOf("good").size(), 1u);
}

// Jobs stored by a server that did not check their values (validate() bypassed) must neither hold up
// the scheduler nor keep it from the other jobs.
TEST_F(SchedulerTest, StoredStartDatePastTheClockIsPassedOver)
{
    // A 64-bit count of nanoseconds since 1970 ends in April 2262, so on such a clock this date
    // cannot be represented. The job must simply have no next time.
    server.add("far", {{"SCHEDULE_TYPE", "D"}, {"START_TIME", "10:00"}, {"START_DATE", "2263-01-01"}},
               cet(2026, 1, 4, 10, 0));
    server.add("good", daily, cet(2026, 1, 4, 9, 0));
    finishesWithin(seconds(5), "ticks over a job dated 2263", [&] {
        scheduler->tick();
        runUntil(cet(2026, 1, 6, 12, 0), minutes(10));
    });
    EXPECT_EQ(server.startsOf("far"), std::vector<TimePoint>{});
    EXPECT_EQ(server.startsOf("good"), (std::vector{cet(2026, 1, 5, 9, 0), cet(2026, 1, 6, 9, 0)}));
}

TEST_F(SchedulerTest, StoredHugeRetryIntervalStartsNoRetryButStillDisables)
{
    // The interval is in minutes, and this one is about 1900 years, beyond what a nanosecond clock
    // can hold. The retry can't come, so the failure is treated as final and the job is disabled.
    server.add("1", with(daily, {{"RETRY_ON_ERROR", "Y"}, {"RETRY_INTERVAL", "999999999"}, {"DISABLE_ON_ERROR", "Y"}}));
    scheduler->tick();
    scheduler->runFinished("1", true); // a run started by hand
    // Runs past 09:00 as well, where the regular start is missing because the job was disabled by
    // then.
    runUntil(cet(2026, 1, 5, 12, 0), minutes(1));
    EXPECT_TRUE(server.started.empty());
    EXPECT_EQ(server.disabled, std::vector<std::string>{"1"});
}

// A one-minute job that ended long ago, last handled at the clock's epoch (a store's zero): one catch-up
// at its last time, found without stepping through the millions of times in between.
TEST_F(SchedulerTest, CatchUpAfterDecadesOfDowntimeIsQuick)
{
    // From 1970 to the middle of 2023 there are about 28 million one-minute times. END_DATE
    // includes its whole day, so the last of them is 23:59 on 30 June, in summer time.
    server.add("1", {{"SCHEDULE_TYPE", "I"}, {"INTERVAL", "1"}, {"END_DATE", "2023-06-30"}}, TimePoint{});
    finishesWithin(seconds(5), "the catch-up", [&] { restartAt(cet(2026, 1, 5, 8, 0)); });
    EXPECT_EQ(server.startsOf("1"), std::vector{cest(2023, 6, 30, 23, 59)});
    EXPECT_EQ(server.jobs["1"].lastScheduled, cest(2023, 6, 30, 23, 59));
}

// The background thread ticks on its own and when woken, and calls the hooks only from itself.
TEST_F(SchedulerTest, BackgroundThreadStartsDueJobs)
{
    // Guards ticks, starts and hookThread, which the scheduler's thread writes and the test reads.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> starts;
    int ticks = 0;
    std::thread::id hookThread;
    clock.set(cet(2026, 1, 5, 8, 59, 50));
    server.add("1", daily);
    auto hooks = server.hooks();
    // The old hook is copied into the lambda as all. Calling hooks.jobs from inside would call the
    // lambda itself, as it takes that hook's place.
    hooks.jobs = [&, all = hooks.jobs] {
        auto out = all();
        std::lock_guard lock(m);
        ++ticks;
        cv.notify_all();
        return out;
    };
    hooks.start = [&](const std::string& id, TimePoint) {
        std::lock_guard lock(m);
        starts.push_back(id);
        hookThread = std::this_thread::get_id();
        cv.notify_all();
    };
    // A scheduler of its own; the one in the fixture is not ticked here.
    Scheduler s(clock, hooks);
    s.start(std::chrono::milliseconds(5));
    {
        std::unique_lock lock(m);
        // The thread must have looked once before the clock passes 09:00. If its first look came
        // at 09:00:01, the job would have no mark and no earlier look to count from, and would
        // wait for the next day.
        ASSERT_TRUE(cv.wait_for(lock, seconds(20), [&] { return ticks > 0; }));
    }
    clock.set(cet(2026, 1, 5, 9, 0, 1));
    s.wake();
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, seconds(20), [&] { return !starts.empty(); }));
    }
    // starts and hookThread are read below without the lock, which relies on the thread having
    // ended here.
    s.stop();
    s.stop(); // a second stop is harmless
    EXPECT_EQ(starts, std::vector<std::string>{"1"});
    EXPECT_NE(hookThread, std::this_thread::get_id());
}

// A job added to a waiting thread wakes it only when it may be due before the thread's own next look (here
// the 09:00 job's time; the poll is an hour); a later one is taken by that look, or by any wake before it.
TEST_F(SchedulerTest, AnAddedJobWakesTheThreadOnlyIfDueBeforeItsNextLook)
{
    std::mutex m;
    std::condition_variable cv;
    std::set<std::string> looked; // jobs a tick has marked (a new job's first look marks it)
    // The jobs hook stays empty, so this scheduler knows only the jobs it is told through set()
    // and add().
    Scheduler::Hooks hooks;
    hooks.start = [](const std::string&, TimePoint) {};
    hooks.markMany = [&](const std::vector<Scheduler::Mark>& marks) {
        std::lock_guard lock(m);
        for (const auto& mark : marks)
            looked.insert(mark.first);
        cv.notify_all();
    };
    // Returns true as soon as a tick has marked the job, or at once if one already has, and false
    // when the time runs out.
    auto lookedAt = [&](const std::string& id, std::chrono::milliseconds within) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, within, [&] { return looked.count(id) > 0; });
    };
    Scheduler s(clock, hooks); // 08:00, standing still
    s.set({"nine", daily, std::nullopt, false});
    s.start(hours(1));
    // Waits for the first tick so that the jobs below are added to a thread already waiting for
    // 09:00.
    ASSERT_TRUE(lookedAt("nine", std::chrono::seconds(20)));

    // 10:00 lies after the thread's next look and "manual" has no schedule, so neither gives a
    // reason to wake it. "soon" at 08:01 does, and that tick takes in the others too.
    s.add(JobState{"later", with(daily, {{"START_TIME", "10:00"}}), std::nullopt, false});
    s.add(JobState{"manual", {{"COMMAND", "true"}}, std::nullopt, false});
    s.add(JobState{"soon", with(daily, {{"START_TIME", "08:01"}}), std::nullopt, false});
    ASSERT_TRUE(lookedAt("soon", std::chrono::seconds(20)));
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(looked.count("later")) << "jobs added before the woken tick are taken by it";
        looked.clear();
    }

    s.add(JobState{"eleven", with(daily, {{"START_TIME", "11:00"}}), std::nullopt, false});
    // Here the timeout is the expected result. A slow machine could hide an unwanted wake, but
    // can't make this check fail by itself.
    EXPECT_FALSE(lookedAt("eleven", std::chrono::milliseconds(300)));
    s.wake();
    EXPECT_TRUE(lookedAt("eleven", std::chrono::seconds(20)));
    s.stop();
}

// The server's way: jobs told once and on change, no query per tick.
class ToldSchedulerTest : public BerlinTime {
protected:
    TestTime clock{cet(2026, 1, 5, 8, 0)};
    std::vector<std::pair<std::string, TimePoint>> started;
    std::vector<std::vector<Scheduler::Mark>> markCalls;
    std::set<std::string> runningAsked;
    std::vector<std::string> unmarked; // started before their mark was handed over
    // Built last because its hooks write to the members above, which must exist before the
    // scheduler and outlive it.
    std::unique_ptr<Scheduler> scheduler = [this] {
        Scheduler::Hooks h;
        // A start is in order only if the same id and due time were already handed to markMany in
        // this tick; any other is noted in unmarked.
        h.start = [this](const std::string& id, TimePoint due) {
            bool marked = false;
            for (const auto& call : markCalls)
                for (const auto& [m, t] : call)
                    marked = marked || (m == id && t == due);
            if (!marked)
                unmarked.push_back(id);
            started.emplace_back(id, due);
        };
        h.markMany = [this](const std::vector<Scheduler::Mark>& marks) { markCalls.push_back(marks); };
        // The scheduler asks this about a job it is looking at, so the collected ids show which
        // jobs a tick touched.
        h.running = [this](const std::string& id) {
            runningAsked.insert(id);
            return false;
        };
        return std::make_unique<Scheduler>(clock, std::move(h));
    }();

    void tickAt(TimePoint t)
    {
        clock.set(t);
        // Only the records of one tick are kept here. started goes on growing until a test clears
        // it.
        runningAsked.clear();
        markCalls.clear();
        scheduler->tick();
    }
};

TEST_F(ToldSchedulerTest, ATickLooksOnlyAtDueAndChangedJobs)
{
    for (int i = 0; i < 1000; ++i) // daily at 09:00 each, one at 08:30
        scheduler->set({std::to_string(i), i == 7 ? with(daily, {{"START_TIME", "08:30"}}) : daily, {}, false});
    tickAt(cet(2026, 1, 5, 8, 0));
    EXPECT_EQ(runningAsked.size(), 1000u); // each new job is looked at once
    ASSERT_EQ(markCalls.size(), 1u);       // and its first mark written with the others
    EXPECT_EQ(markCalls[0].size(), 1000u);

    // Nothing is due or changed at 08:10, so the tick must not touch a single one of the 1000
    // jobs.
    tickAt(cet(2026, 1, 5, 8, 10));
    EXPECT_TRUE(runningAsked.empty());
    EXPECT_TRUE(markCalls.empty());

    scheduler->set({"3", with(daily, {{"START_TIME", "08:20"}}), {}, false}); // moved before the others
    scheduler->remove("5");
    // "3" is looked at because it changed, though it isn't due before 08:20. The removed "5" is
    // not asked about.
    tickAt(cet(2026, 1, 5, 8, 15));
    EXPECT_EQ(runningAsked, std::set<std::string>{"3"});

    tickAt(cet(2026, 1, 5, 8, 31));
    EXPECT_EQ(started, (std::vector<std::pair<std::string, TimePoint>>{{"3", cet(2026, 1, 5, 8, 20)},
                                                                       {"7", cet(2026, 1, 5, 8, 30)}}));
    EXPECT_EQ(runningAsked, (std::set<std::string>{"3", "7"}));

    started.clear();
    // "3" and "7" have had their start for the day and "5" is gone: 1000 - 3 = 997. All their
    // marks must come in a single call.
    tickAt(cet(2026, 1, 5, 9, 0, 5));
    EXPECT_EQ(started.size(), 997u); // all but the moved, the early and the removed one
    EXPECT_EQ(std::count_if(started.begin(), started.end(), [](const auto& s) { return s.first == "5"; }), 0);
    ASSERT_EQ(markCalls.size(), 1u);
    EXPECT_EQ(markCalls[0].size(), 997u);
    EXPECT_TRUE(unmarked.empty());
}

// Jobs loaded at start-up are looked at by the first tick as if told: their stored marks count, a job without
// one counts from then, and a word told after the load stands. Most share one set of properties, so a change
// of one must leave the others as they were, and jobs of one schedule but other marks keep their own times.
TEST_F(ToldSchedulerTest, LoadedJobsAreLookedAtByTheFirstTickWithTheirOwnMarks)
{
    // Equal properties give the same shape and different ones do not, which is what lets loaded
    // jobs share them.
    EXPECT_EQ(scheduler->shape(daily), scheduler->shape(daily));
    EXPECT_NE(scheduler->shape(daily), scheduler->shape(with(daily, {{"START_TIME", "08:30"}})));
    struct Loaded {
        const char* id;
        std::optional<TimePoint> mark;
    };
    for (const Loaded& j :
         {Loaded{"ahead", cet(2026, 1, 6, 9, 0)}, Loaded{"changed", std::nullopt},
          Loaded{"done", cet(2026, 1, 5, 9, 0)}, Loaded{"gone", std::nullopt}, Loaded{"missed", cet(2026, 1, 4, 9, 0)},
          Loaded{"new", std::nullopt}, Loaded{"twin", std::nullopt}})
        scheduler->load({j.id, daily, j.mark, false});
    // "changed" and "gone" get a newer word after loading but before the first tick, and that word
    // must win over the loaded state.
    scheduler->set({"changed", with(daily, {{"START_TIME", "08:30"}}), {}, false});
    scheduler->remove("gone");

    // Only "missed" has a mark that leaves 09:00 today open. For "done" it is already handled, and
    // for "ahead" tomorrow's is too.
    tickAt(cet(2026, 1, 5, 9, 0, 30));
    EXPECT_EQ(started, (std::vector<std::pair<std::string, TimePoint>>{{"missed", cet(2026, 1, 5, 9, 0)}}));
    ASSERT_EQ(markCalls.size(), 1u);
    std::map<std::string, TimePoint> marks(markCalls[0].begin(), markCalls[0].end());
    // A mark is either the due time just started, as for "missed", or the moment of the first look
    // for a job that had none. "ahead" and "done" keep their stored marks, so nothing is written
    // for them.
    EXPECT_EQ(marks, (std::map<std::string, TimePoint>{{"changed", cet(2026, 1, 5, 9, 0, 30)},
                                                       {"missed", cet(2026, 1, 5, 9, 0)},
                                                       {"new", cet(2026, 1, 5, 9, 0, 30)},
                                                       {"twin", cet(2026, 1, 5, 9, 0, 30)}}));

    started.clear();
    tickAt(cet(2026, 1, 6, 8, 30, 5));
    // If the change had reached the shared properties, the other jobs would start at 08:30 as
    // well.
    EXPECT_EQ(started, (std::vector<std::pair<std::string, TimePoint>>{{"changed", cet(2026, 1, 6, 8, 30)}}));
    started.clear();
    tickAt(cet(2026, 1, 6, 9, 0, 5));
    std::set<std::string> ids;
    for (const auto& [id, due] : started) {
        ids.insert(id);
        EXPECT_EQ(due, cet(2026, 1, 6, 9, 0));
    }
    EXPECT_EQ(ids, (std::set<std::string>{"done", "missed", "new", "twin"})); // "ahead" had this one already
    started.clear();
    tickAt(cet(2026, 1, 7, 9, 0, 5));
    EXPECT_NE(
        std::find(started.begin(), started.end(), std::pair<std::string, TimePoint>("ahead", cet(2026, 1, 7, 9, 0))),
        started.end()); // "ahead" too, now
}

// Of several words on one job between two ticks, the last one stands, whichever kinds they are.
TEST_F(ToldSchedulerTest, TheLastWordOnAJobBetweenTicksStands)
{
    // Puts the words below between two ticks rather than before the first one.
    tickAt(cet(2026, 1, 5, 8, 0));
    auto at = [](const char* time) { return with(daily, {{"START_TIME", time}}); };
    // Each job gets its own order of words: set then add, add then remove, remove then set, and
    // set, remove, set. Had an earlier word survived, it would show as a start of "gone" or a
    // different due time.
    scheduler->set({"moved", at("08:20"), {}, false});
    scheduler->add(JobState{"moved", at("08:40"), {}, false});
    scheduler->add(JobState{"gone", at("08:20"), {}, false});
    scheduler->remove("gone");
    scheduler->remove("back");
    scheduler->set({"back", at("08:30"), {}, false});
    scheduler->set({"twice", at("08:20"), {}, false});
    scheduler->remove("twice");
    scheduler->set({"twice", at("08:50"), {}, false});
    tickAt(cet(2026, 1, 5, 8, 10));
    // By 08:55 the last time told for each job has passed, so one tick starts all three that
    // remain.
    tickAt(cet(2026, 1, 5, 8, 55));
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::pair<std::string, TimePoint>>{{"back", cet(2026, 1, 5, 8, 30)},
                                                                       {"moved", cet(2026, 1, 5, 8, 40)},
                                                                       {"twice", cet(2026, 1, 5, 8, 50)}}));
}

TEST_F(ToldSchedulerTest, RetryAndMarkToldAtStartUpAreKept)
{
    // Told at start-up with its stored mark: the missed 09:00 of the day before is caught up once.
    scheduler->set(
        {"1", with(daily, {{"RETRY_ON_ERROR", "Y"}, {"RETRY_INTERVAL", "5"}}), cet(2026, 1, 4, 9, 0), false});
    // The next regular time, 09:00 on the 6th, is an hour away, so the catch-up is not merged into
    // it.
    tickAt(cet(2026, 1, 6, 8, 0));
    EXPECT_EQ(started, (std::vector<std::pair<std::string, TimePoint>>{{"1", cet(2026, 1, 5, 9, 0)}}));
    scheduler->runFinished("1", true);
    // This tick takes in the failure reported at 08:00. The retry is then due at 08:05, so the
    // look at 08:04:59 must start nothing.
    tickAt(cet(2026, 1, 6, 8, 0, 1));
    tickAt(cet(2026, 1, 6, 8, 4, 59));
    EXPECT_EQ(started.size(), 1u);
    tickAt(cet(2026, 1, 6, 8, 5, 1)); // the retry's own time, no run's end or change in between
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1].first, "1");
}

} // namespace
} // namespace schedule
