#include "server/Sessions.h"

#include <gtest/gtest.h>

using namespace zarnexd;
using namespace std::chrono_literals;

TEST(Sessions, TokensAreRandomHexAndWorkUntilClosed)
{
    Sessions s(30min);
    std::string a = s.open("ann", Role::Operator);
    std::string b = s.open("bob", Role::Viewer);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    auto sa = s.use(a);
    ASSERT_TRUE(sa);
    EXPECT_EQ(sa->user, "ann");
    EXPECT_EQ(s.use(b)->role, Role::Viewer);
    EXPECT_FALSE(s.use(a.substr(0, 63) + (a.back() == '0' ? "1" : "0")));
    EXPECT_FALSE(s.use(""));
    EXPECT_TRUE(s.close(a));
    EXPECT_FALSE(s.use(a));
    EXPECT_FALSE(s.close(a));
    EXPECT_TRUE(s.use(b));
}

TEST(Sessions, IdleSessionsExpireAndUseRestartsTheTimer)
{
    Sessions s(10s);
    auto t0 = Clock::now();
    std::string tok = s.open("ann", Role::Operator, t0);
    EXPECT_TRUE(s.use(tok, t0 + 9s));
    EXPECT_TRUE(s.use(tok, t0 + 18s)); // 9 s after the last use
    EXPECT_FALSE(s.use(tok, t0 + 29s));
    EXPECT_FALSE(s.use(tok, t0 + 30s)); // dropped, not revived
}

TEST(LoginThrottle, BacksOffExponentiallyAfterFiveFailures)
{
    LoginThrottle t;
    auto t0 = Clock::now();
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
    for (int i = 0; i < LoginThrottle::kFreeAddressFailures; ++i)
        t.failed("user" + std::to_string(i), "10.0.0.9", t0);
    EXPECT_GT(t.lockedFor("someone-new", "10.0.0.9", t0), 0);
    EXPECT_EQ(t.lockedFor("someone-new", "10.0.0.8", t0), 0);
}
