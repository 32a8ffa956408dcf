#pragma once
// The deadline properties of a job, read once for the job's check and for the watch alike:
//   LATE_AFTER      a run not started this long after its due time is late (minutes);
//   MAX_DURATION    a run still going this long after its start overran (minutes); unlike TIMEOUT it is
//                   only told, the run goes on;
//   SUCCESS_WITHIN  no run succeeding for this long is a missed success (hours).
// A bare number counts in the property's unit; a number with s, min, h or d in that one (90s, 2h).
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/Result.h"

namespace zarnexd {

inline constexpr std::array<std::string_view, 3> kDeadlineProperties = {"LATE_AFTER", "MAX_DURATION", "SUCCESS_WITHIN"};
bool isDeadlineProperty(std::string_view name);
// The deadline `value` of property `name` sets; nullopt when it is empty (or 0). Refused: anything else.
Result<std::optional<std::chrono::milliseconds>> parseDeadline(std::string_view name, const std::string& value);

} // namespace zarnexd
