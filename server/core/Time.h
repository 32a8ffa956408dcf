#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace zarnexd {

inline std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Server local time, "YYYY-MM-DD HH:MM:SS": what an operator reads next to the server's clock.
inline std::string formatTime(std::int64_t ms)
{
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

} // namespace zarnexd
