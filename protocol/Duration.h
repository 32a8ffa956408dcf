#pragma once
// A span of time as both command lines take it: a whole number with a unit, "90s", "45m", "12h", "30d",
// "2w"; a bare number counts seconds. Answers the seconds, or nullopt for anything else (zero included).
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace protocol {

inline std::optional<std::int64_t> parseDuration(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::int64_t unit = 1;
    switch (text.back()) {
    case 's':
        unit = 1;
        break;
    case 'm':
        unit = 60;
        break;
    case 'h':
        unit = 3600;
        break;
    case 'd':
        unit = 86400;
        break;
    case 'w':
        unit = 7 * 86400;
        break;
    default:
        unit = 0;
    }
    if (unit)
        text.remove_suffix(1);
    else
        unit = 1;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // At most ten years: an expiry beyond that is no expiry, and the sum cannot overflow.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n <= 0 || n > 3650LL * 86400 / unit)
        return std::nullopt;
    return n * unit;
}

} // namespace protocol
