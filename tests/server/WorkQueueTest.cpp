/*
 * Exercises the work queue in its two forms, a fixed one with a bound on waiting jobs and an
 * elastic one that makes threads on demand. Jobs are held at a gate, a shared future, so that a
 * test can look at the queue in a known state before it lets them finish. Counters the queue's
 * threads touch are atomic, and states reached in the background are polled for rather than
 * assumed.
 */
#include "server/core/WorkQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using zarnexd::WorkQueue;

namespace {
// Waits up to 10 s for `done`; the queues' threads come and go on their own time.
template <class Done> bool eventually(Done done)
{
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        if (done())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}
} // namespace

TEST(WorkQueue, AFixedQueueRefusesBeyondItsBoundAndItsStopDropsOrRunsWhatWaits)
{
    for (auto queued : {WorkQueue::Queued::Dropped, WorkQueue::Queued::Run}) {
        WorkQueue q("test", 1, 2);
        q.start();
        std::promise<void> release;
        auto gate = release.get_future().share();
        std::atomic<int> ran{0};
        ASSERT_TRUE(q.submit([gate, &ran] {
            gate.wait();
            ++ran;
        }));
        // The first job must have left the waiting line before more are submitted. Were it still
        // waiting, it would take one of the two places and the third submit below would be
        // refused.
        ASSERT_TRUE(eventually([&] { return q.running() == 1; }));
        EXPECT_TRUE(q.submit([&ran] { ++ran; }));
        EXPECT_TRUE(q.submit([&ran] { ++ran; }));
        EXPECT_FALSE(q.submit([&ran] { ++ran; })) << "a third waiting job is over the bound of two";
        // Stopping happens on a second thread because this one must still open the gate; calling
        // it here would block for good.
        std::thread stopper([&] { q.stop(queued); });
        // The stop is under way (it waits for the running job) before that job is let go.
        if (queued == WorkQueue::Queued::Dropped)
            ASSERT_TRUE(eventually([&] { return q.waiting() == 0; }));
        else
            std::this_thread::sleep_for(200ms);
        release.set_value();
        stopper.join();
        // Run gives the gated job plus the two waiting ones, 3; Dropped leaves just the gated job,
        // 1.
        EXPECT_EQ(ran.load(), queued == WorkQueue::Queued::Run ? 3 : 1);
        EXPECT_FALSE(q.submit([] {})) << "a stopped queue takes nothing";
    }
}

TEST(WorkQueue, AnElasticQueueGivesEveryJobAThreadAndLetsIdleOnesGo)
{
    WorkQueue q("test", WorkQueue::Elastic{50ms});
    std::promise<void> release;
    auto gate = release.get_future().share();
    constexpr int kJobs = 40;
    std::atomic<int> inside{0};
    for (int i = 0; i < kJobs; ++i)
        ASSERT_TRUE(q.submit([gate, &inside] {
            ++inside;
            gate.wait();
        }));
    // The gate is still shut, so the count can reach 40 only with 40 threads inside jobs at the
    // same time.
    EXPECT_TRUE(eventually([&] { return inside.load() == kJobs; })) << "every job runs at once, none waits";
    release.set_value();
    EXPECT_TRUE(eventually([&] { return q.threads() == 0; })) << "threads idle past their time end";
    std::atomic<bool> again{false};
    ASSERT_TRUE(q.submit([&again] { again = true; }));
    EXPECT_TRUE(eventually([&] { return again.load(); })) << "a thread is made again for later work";
}

TEST(WorkQueue, APauseEndsAtTheStop)
{
    WorkQueue q("test", 1, 1);
    q.start();
    std::promise<bool> paused;
    auto answer = paused.get_future();
    ASSERT_TRUE(q.submit([&] { paused.set_value(q.pause(1h)); }));
    ASSERT_TRUE(eventually([&] { return q.running() == 1; }));
    q.stop();
    // Checked without waiting, so that a failure ends the test here instead of blocking in get().
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready) << "the stop waited for the paused job";
    EXPECT_FALSE(answer.get());
    EXPECT_TRUE(WorkQueue("short", 1, 1).pause(1ms)) << "a pause that ran its course says so";
}
