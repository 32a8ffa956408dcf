/*
 * Turns a deadline's text into milliseconds: the leading digits are the count, the rest is the
 * unit, and the unit picks a factor in seconds. An unknown unit leaves the factor at 0, which gets
 * the value refused.
 */
#include "server/core/DeadlineValues.h"

#include <algorithm>

#include "server/core/Text.h"

namespace zarnexd {

bool isDeadlineProperty(std::string_view name)
{
    return std::find(kDeadlineProperties.begin(), kDeadlineProperties.end(), name) != kDeadlineProperties.end();
}

Result<std::optional<std::chrono::milliseconds>> parseDeadline(std::string_view name, const std::string& value)
{
    const std::string t = text::trimmed(value, " \t");
    if (t.empty())
        return std::optional<std::chrono::milliseconds>{};
    std::size_t digits = 0;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9')
        ++digits;
    // Blanks are trimmed only at the ends, so "2 h" gives the unit " h" and is refused.
    const std::string unit = t.substr(digits);
    // A bare 2 is 7200 seconds for SUCCESS_WITHIN and 120 for any other name.
    const long long bare = name == "SUCCESS_WITHIN" ? 3600 : 60;
    long long factor = 0;
    if (unit.empty())
        factor = bare;
    else if (unit == "s")
        factor = 1;
    else if (unit == "min")
        factor = 60;
    else if (unit == "h")
        factor = 3600;
    else if (unit == "d")
        factor = 86400;
    // At most a year, so no sum of it with a time of day can overflow.
    constexpr long long kMaxSeconds = 366LL * 86400;
    long long n = 0;
    // At most nine digits, so that neither stoll nor n * factor (below 86400 * 10^9) can overflow.
    bool ok = digits > 0 && digits <= 9 && factor > 0;
    if (ok) {
        n = std::stoll(t.substr(0, digits));
        ok = n * factor <= kMaxSeconds;
    }
    if (!ok)
        return fail(protocol::kInvalidValue, std::string(name) + " must be empty or a whole number of " +
                                                 (bare == 60 ? "minutes" : "hours") +
                                                 ", or one with s, min, h or d (90s, 2h), at most a "
                                                 "year, not " +
                                                 text::inQuotes(value));
    // 0, with or without a unit, means no deadline, as blank text does.
    if (n == 0)
        return std::optional<std::chrono::milliseconds>{};
    return std::optional(std::chrono::milliseconds(n * factor * 1000));
}

} // namespace zarnexd
