#include "server/auth/Sessions.h"
#include "server/store/Open.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "PgCluster.h"
#include "protocol/Protocol.h"

using namespace zarnexd;
using namespace std::chrono_literals;

namespace {
// Where the sessions live: in memory (one server owning its store) or in a shared store's table.
struct Table {
    const char* name;
    bool shared;
};

// GoogleTest finds this through the namespace of Table and prints the name in place of the
// struct's raw bytes.
void PrintTo(const Table& t, std::ostream* os)
{
    *os << t.name;
}

// A null table makes Sessions keep its entries in memory. The store owns the table it hands out,
// so it is declared first and must outlive the Sessions built in each test. Each shared case gets
// a database of its own.
struct SessionsTest : ::testing::TestWithParam<Table> {
    std::unique_ptr<Store> store = GetParam().shared ? openStore(test::PgCluster::shared().createDatabase()) : nullptr;
    SessionTable* table = store ? store->sessionTable() : nullptr;
};

const Table kTables[] = {{"Memory", false}, {"Postgresql", true}};
INSTANTIATE_TEST_SUITE_P(Tables, SessionsTest, ::testing::ValuesIn(kTables),
                         [](const ::testing::TestParamInfo<Table>& info) { return info.param.name; });
} // namespace

TEST_P(SessionsTest, TokensAreRandomHexAndWorkUntilClosed)
{
    Sessions s(30min, table);
    std::string a = *s.open("ann", Role::Operator);
    std::string b = *s.open("bob", Role::Viewer);
    // 64 hex digits carry 32 bytes.
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    auto sa = s.use(a);
    ASSERT_TRUE(sa);
    EXPECT_EQ(sa->user, "ann");
    EXPECT_EQ(s.use(b)->role, Role::Viewer);
    // Changes the last digit alone, to 1 if it was 0 and to 0 otherwise, so the token is sure to
    // differ and a near match must fail.
    EXPECT_FALSE(s.use(a.substr(0, 63) + (a.back() == '0' ? "1" : "0")));
    EXPECT_FALSE(s.use(""));
    EXPECT_TRUE(s.close(a));
    EXPECT_FALSE(s.use(a));
    EXPECT_FALSE(s.close(a));
    EXPECT_TRUE(s.use(b));
}

TEST_P(SessionsTest, IdleSessionsExpireAndUseRestartsTheTimer)
{
    Sessions s(10s, table);
    auto t0 = Clock::now();
    std::string tok = *s.open("ann", Role::Operator, t0);
    EXPECT_TRUE(s.use(tok, t0 + 9s));
    EXPECT_TRUE(s.use(tok, t0 + 18s)); // 9 s after the last use
    // 11 s after the use at 18 s, past the 10 s limit. Had the timer run from the opening, the use
    // at 18 s would have failed already.
    EXPECT_FALSE(s.use(tok, t0 + 29s));
    EXPECT_FALSE(s.use(tok, t0 + 30s)); // dropped, not revived
}

TEST(LoginThrottle, BacksOffExponentiallyAfterFiveFailures)
{
    LoginThrottle t;
    auto t0 = Clock::now();
    // Four failures are free; the fifth locks for 1 s, the sixth for 2 s and the seventh for 4 s.
    // Each later failure is timed at the moment the lock before it ends: t0 + 1s, then t0 + 3s.
    for (int i = 0; i < 4; ++i)
        t.failed("ann", "10.0.0.1", t0);
    EXPECT_EQ(t.lockedFor("ann", "10.0.0.1", t0), 0);
    t.failed("ann", "10.0.0.1", t0);
    EXPECT_EQ(t.lockedFor("ann", "10.0.0.1", t0), 1);
    EXPECT_EQ(t.lockedFor("ann", "10.0.0.2", t0), 1); // per user, whatever the address
    EXPECT_EQ(t.lockedFor("bob", "10.0.0.1", t0), 0); // the address has more tries
    EXPECT_EQ(t.lockedFor("ann", "10.0.0.1", t0 + 1s), 0);
    t.failed("ann", "10.0.0.1", t0 + 1s);
    EXPECT_EQ(t.lockedFor("ann", "10.0.0.1", t0 + 1s), 2);
    t.failed("ann", "10.0.0.1", t0 + 3s);
    EXPECT_EQ(t.lockedFor("ann", "10.0.0.1", t0 + 3s), 4);
    // Doubling 4 s thirty more times would give 2^32 s, too much for a 32-bit count, so the lock
    // has to stop at its cap.
    for (int i = 0; i < 30; ++i)
        t.failed("ann", "10.0.0.1", t0 + 3s);
    EXPECT_EQ(t.lockedFor("ann", "10.0.0.1", t0 + 3s), LoginThrottle::kMaxLock.count());
    t.succeeded("ann", "10.0.0.1");
    EXPECT_EQ(t.lockedFor("ann", "10.0.0.1", t0 + 3s), 0);
}

TEST(LoginThrottle, OneAddressTryingManyNamesIsThrottled)
{
    LoginThrottle t;
    auto t0 = Clock::now();
    // Each name fails just once, so no name is locked by its own count and only the address's
    // total can hold back the new name.
    for (int i = 0; i < LoginThrottle::kFreeAddressFailures; ++i)
        t.failed("user" + std::to_string(i), "10.0.0.9", t0);
    EXPECT_GT(t.lockedFor("someone-new", "10.0.0.9", t0), 0);
    EXPECT_EQ(t.lockedFor("someone-new", "10.0.0.8", t0), 0);
}

TEST(LoginThrottle, FailuresFromOtherAddressesNeverLockTheOwnerOutForLong)
{
    LoginThrottle t;
    auto t0 = Clock::now();
    // An attacker tries "admin" from one address, once a minute for two hours; most tries are refused.
    int admitted = 0;
    // admit() returns 0 when the try may go ahead, and counts that try as it does so: failed() is
    // not called here, yet the lock grows.
    for (int i = 0; i < 120; ++i)
        admitted += t.admit("admin", "10.0.0.66", t0 + i * 60s) == 0;
    EXPECT_LT(admitted, 30);
    auto later = t0 + 119 * 60s;
    EXPECT_GT(t.lockedFor("admin", "10.0.0.66", later), LoginThrottle::kMaxUserDelay.count());
    // The same name is held back for less from another address, so the long lock falls on the
    // address that did the guessing.
    EXPECT_LE(t.lockedFor("admin", "10.0.0.1", later), LoginThrottle::kMaxUserDelay.count());
    EXPECT_EQ(t.lockedFor("admin", "10.0.0.1", later + LoginThrottle::kMaxUserDelay), 0);
    // Fast guessing from one address is held back at once, whatever the name.
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
        EXPECT_EQ(t.admit("bob", "10.0.0.7", later), 0);
    EXPECT_GT(t.admit("bob", "10.0.0.7", later), 0);
}

// Many addresses failing for one name at 20 a second keep the name's delay up; the owner, from an address
// that logged in as that user before, is let in at every try, while an address new to the user still waits.
TEST(LoginThrottle, ADistributedAttackDoesNotLockTheOwnerOutWhereTheyLoggedInBefore)
{
    LoginThrottle t;
    auto t0 = Clock::now();
    ASSERT_EQ(t.admit("admin", "192.0.2.1", t0), 0);
    t.succeeded("admin", "192.0.2.1", t0);
    int ownerIn = 0, ownerTries = 0;
    for (int i = 0; i < 20 * 60; ++i) {
        auto now = t0 + 1s + i * 50ms;
        (void)t.admit("admin", "198.51.100." + std::to_string(i % 50), now);
        if (i % 60 == 0) {
            ++ownerTries;
            if (t.admit("admin", "192.0.2.1", now) == 0) {
                ++ownerIn;
                t.succeeded("admin", "192.0.2.1", now);
            }
        }
    }
    EXPECT_EQ(ownerIn, ownerTries);
    EXPECT_GT(t.lockedFor("admin", "203.0.113.9", t0 + 1s + 1200 * 50ms), 0);
    // The known address's own key still counts: guessing from it is held back as from anywhere.
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
        (void)t.admit("admin", "192.0.2.1", t0 + 2min);
    EXPECT_GT(t.admit("admin", "192.0.2.1", t0 + 2min), 0);
}

TEST_P(SessionsTest, EachUserHoldsAtMostItsCapAndTheOldestGoes)
{
    Sessions s(30min, table);
    auto t0 = Clock::now();
    std::string first = *s.open("ann", Role::Operator, t0);
    std::string second = *s.open("ann", Role::Operator, t0 + 1s);
    // Starts at 2 because two sessions are open already; after the loop ann is exactly at her cap.
    for (std::size_t i = 2; i < Sessions::kMaxPerUser; ++i)
        ASSERT_TRUE(s.open("ann", Role::Operator, t0 + 2s));
    std::string bob = *s.open("bob", Role::Viewer, t0 + 2s);
    // Used again (later than the last use is written at the least): now the second is the oldest.
    EXPECT_TRUE(s.use(first, t0 + Sessions::kTouchEvery + 3s));
    std::string newest = *s.open("ann", Role::Operator, t0 + Sessions::kTouchEvery + 4s);
    // The one extra is bob's: ann's newest session took the place of her second, and other users'
    // sessions do not count towards her cap.
    EXPECT_EQ(s.size(), Sessions::kMaxPerUser + 1);
    const auto later = t0 + Sessions::kTouchEvery + 5s;
    EXPECT_FALSE(s.use(second, later));
    EXPECT_TRUE(s.use(first, later));
    EXPECT_TRUE(s.use(newest, later));
    EXPECT_TRUE(s.use(bob, later));
}

TEST_P(SessionsTest, BeyondTheTotalCapNoSessionOpensUntilIdleOnesExpire)
{
    Sessions s(10min, table);
    auto t0 = Clock::now();
    // A different name each time, so the cap per user does not get in the way of the total.
    for (std::size_t i = 0; i < Sessions::kMaxTotal; ++i)
        ASSERT_TRUE(s.open("user" + std::to_string(i), Role::Viewer, t0));
    // One second on, nothing has been idle for 10 minutes. The new session is refused rather than
    // pushing out someone else's.
    auto refused = s.open("late", Role::Viewer, t0 + 1s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, protocol::kServerBusy);
    EXPECT_TRUE(s.open("late", Role::Viewer, t0 + 11min)); // the idle ones made room
    // The expired sessions are really removed, not just passed over when counting.
    EXPECT_EQ(s.size(), 1u);
}

TEST(SharedSessions, AUseWritesItsLastUseOnlyOnceItIsAFewSecondsOld)
{
    auto& cluster = test::PgCluster::shared();
    const std::string url = cluster.createDatabase();
    const std::string db = url.substr(url.rfind('/') + 1);
    auto store = openStore(url);
    Sessions s(30min, store->sessionTable());
    // Reads the stored time straight from the table, which holds a single row because the test
    // opens one session.
    auto lastUse = [&] { return std::stoll(cluster.admin("SELECT last_used_ms FROM sessions", db)); };
    const auto t0 = Clock::now();
    std::string tok = *s.open("ann", Role::Operator, t0);
    const auto opened = lastUse();
    // The last of these 19 uses comes at 19/20 of kTouchEvery, just short of the age at which a
    // write is due.
    for (int i = 1; i < 20; ++i)
        ASSERT_TRUE(s.use(tok, t0 + i * (Sessions::kTouchEvery / 20)));
    EXPECT_EQ(lastUse(), opened);                     // no write per call
    const auto later = Sessions::kTouchEvery + 100ms; // the wall clock is read to the millisecond
    ASSERT_TRUE(s.use(tok, t0 + later));
    // The stored time must move by the gap passed to use(), not by the real time between the
    // calls.
    EXPECT_NEAR(static_cast<double>(lastUse() - opened), static_cast<double>(later.count()), 50.0);
}

TEST(SharedSessions, TheCapPerUserHoldsWhileServersOpenSessionsAtOnce)
{
    auto& cluster = test::PgCluster::shared();
    const std::string url = cluster.createDatabase();
    // Two stores on one database act as two servers: the Sessions objects have only the database
    // in common, so the cap has to be kept there.
    std::unique_ptr<Store> stores[2] = {openStore(url), openStore(url)};
    Sessions a(30min, stores[0]->sessionTable()), b(30min, stores[1]->sessionTable());
    // Each side opens a full cap's worth, twice the cap in all. Every open must succeed by
    // dropping an older session, and exactly one cap's worth may remain.
    auto openMany = [](Sessions& s) {
        for (std::size_t i = 0; i < Sessions::kMaxPerUser; ++i)
            ASSERT_TRUE(s.open("ann", Role::Operator));
    };
    std::thread ta(openMany, std::ref(a)), tb(openMany, std::ref(b));
    ta.join();
    tb.join();
    EXPECT_EQ(cluster.admin("SELECT count(*) FROM sessions", url.substr(url.rfind('/') + 1)),
              std::to_string(Sessions::kMaxPerUser));
}
