#pragma once
// Instants for the tests, written in UTC or in central European time, so expected values never come
// from the code under test.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace schedule::test {

inline std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0)
{
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}
// Winter time in Berlin: UTC+1.
inline std::chrono::system_clock::time_point cet(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0)
{
    return utc(y, m, d, h, min, s) - std::chrono::hours{1};
}
// Summer time in Berlin: UTC+2.
inline std::chrono::system_clock::time_point cest(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0)
{
    return utc(y, m, d, h, min, s) - std::chrono::hours{2};
}

// Runs each test in Berlin's zone (rule form, so no zone database is needed): in 2026 the clocks go
// forward on 29 March at 02:00 and back on 25 October at 03:00.
class BerlinTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* tz = std::getenv("TZ"))
            saved_ = tz;
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    void TearDown() override
    {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

} // namespace schedule::test
