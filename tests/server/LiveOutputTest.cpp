// A run's live output: followers read from their own offsets, are woken once when more comes, and skip ahead
// to whole lines (never into a character) when they fall behind the ring.
#include <gtest/gtest.h>

#include <string>

#include "server/api/LiveFollower.h"
#include "server/run/LiveOutput.h"

using namespace zarnexd;

namespace {
std::string readAll(LiveRun& run, std::int64_t& at, std::int64_t* skipped = nullptr)
{
    auto p = run.read(at, 1 << 20, 1, [] {});
    if (skipped)
        *skipped = p.skipped;
    return p.bytes;
}
} // namespace

TEST(LiveOutputTest, AFollowerIsWokenOnceWhenMoreComesAndReadsFromItsOffset)
{
    LiveOutput live;
    auto run = live.open(7);
    EXPECT_EQ(live.find(7), run);
    int woken = 0;
    std::int64_t at = 0;
    auto p = run->read(at, 100, 1, [&] { ++woken; });
    EXPECT_TRUE(p.bytes.empty());
    EXPECT_FALSE(p.ended);
    EXPECT_EQ(run->waiting(), 1u);
    run->append("one\n");
    run->append("two\n"); // woken once: not armed again until it reads
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(run->read(at, 5, 1, [&] { ++woken; }).bytes, "one\nt");
    EXPECT_EQ(run->read(at, 100, 1, [&] { ++woken; }).bytes, "wo\n");
    EXPECT_EQ(run->waiting(), 0u); // it read something: not armed
    // A follower that has gone is never woken.
    run->read(at, 100, 1, [&] { ++woken; });
    run->forget(1);
    run->append("three\n");
    EXPECT_EQ(woken, 1);
}

TEST(LiveOutputTest, TheEndWakesTheWaitingAndIsSeenOnceEverythingIsRead)
{
    LiveOutput live;
    auto run = live.open(1);
    run->append("last\n");
    std::int64_t at = 0, late = 5;
    int woken = 0;
    run->read(late, 100, 2, [&] { ++woken; });
    live.close(1);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(live.find(1), nullptr);
    auto p = run->read(at, 2, 1, [] {});
    EXPECT_EQ(p.bytes, "la");
    EXPECT_FALSE(p.ended); // more to read first
    p = run->read(at, 100, 1, [] {});
    EXPECT_EQ(p.bytes, "st\n");
    EXPECT_TRUE(p.ended);
    run->append("after the end\n"); // taken by no one
    EXPECT_EQ(run->total(), 5);
}

// A run taken up again by a restarted server counts from where its stored output ends.
TEST(LiveOutputTest, ARunTakenUpAgainCountsOnFromItsStoredOutput)
{
    LiveOutput live;
    auto run = live.open(3, 1000);
    run->append("more\n");
    std::int64_t at = 1000;
    EXPECT_EQ(readAll(*run, at), "more\n");
    EXPECT_EQ(at, 1005);
}

TEST(LiveOutputTest, AFollowerThatFellBehindSkipsToWholeLinesOrWholeCharacters)
{
    struct Case {
        const char* name;
        std::string written;
        std::string read; // what the follower at 0 reads from a ring of 16 bytes
        std::int64_t skipped;
    };
    const std::string e = "\xe2\x82\xac"; // the euro sign, three bytes
    const Case cases[] = {
        {"to the next line", "aaaaaaaaaa\nbbbbbbbbbb\ncccc\n", "cccc\n", 22},
        {"a long line: to the next character", "x" + e + e + e + e + e + e, e + e + e + e + e, 4},
        {"nothing lost: nothing skipped", "short\n", "short\n", 0},
    };
    for (const Case& c : cases) {
        LiveOutput live(16);
        auto run = live.open(1);
        // In small and large pieces alike.
        run->append(c.written.substr(0, 3));
        run->append(c.written.substr(3));
        std::int64_t at = 0, skipped = -1;
        EXPECT_EQ(readAll(*run, at, &skipped), c.read) << c.name;
        EXPECT_EQ(skipped, c.skipped) << c.name;
        EXPECT_EQ(at, static_cast<std::int64_t>(c.written.size())) << c.name;
    }
}

// Output larger than the ring in one piece keeps its end, counted from its true offset.
TEST(LiveOutputTest, APieceLargerThanTheRingKeepsItsEnd)
{
    LiveOutput live(8);
    auto run = live.open(1);
    run->append("0123456789abcdef\nxyz\n");
    std::int64_t at = 0, skipped = 0;
    EXPECT_EQ(readAll(*run, at, &skipped), "xyz\n");
    EXPECT_EQ(skipped, 17);
    EXPECT_EQ(run->total(), 21);
}

TEST(LiveOutputTest, AFollowerSaysOnALineOfItsOwnHowMuchItSkipped)
{
    LiveOutput live(16);
    auto run = live.open(1);
    auto count = std::make_shared<std::atomic<int>>(1);
    {
        LiveFollower f(run, 0, count, false);
        f.onWake([] {});
        run->append("partial line and then more\nend\n");
        EXPECT_EQ(*f.take(), "\n[27 bytes skipped: this follower fell behind the output]\nend\n");
        EXPECT_EQ(*f.take(), ""); // nothing yet: woken later
        live.close(1);
        EXPECT_FALSE(f.take());
    }
    EXPECT_EQ(*count, 0); // its place given back
}
