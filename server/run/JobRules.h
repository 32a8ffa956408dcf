#pragma once
// What the server accepts in a job: the values of the properties it interprets itself, and its schedule.
// Every check answers kInvalidValue with a text that names the property; a create answers the same text
// as an invalid definition.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/Result.h"
#include "server/store/Store.h"

namespace schedule {
struct Parsed;
}

namespace zarnexd {
class Engines;
}

namespace zarnexd::rules {

// TIMEOUT: empty or a whole number of seconds up to a year; empty and 0 mean no limit.
Result<std::optional<std::chrono::milliseconds>> parseTimeout(const std::string& text);

// How long a value may be, in bytes: generous for what each property holds, small enough that no job can
// fill the store or the job list by itself.
inline constexpr std::size_t kMaxNameBytes = 1024;      // NAME, FOLDER_NAME
inline constexpr std::size_t kMaxTextBytes = 64 * 1024; // DESCRIPTION, COMMAND
inline constexpr std::size_t kMaxScriptBytes = 1 << 20; // SCRIPT
inline constexpr std::size_t kMaxValueBytes = 4 * 1024; // every other property
std::size_t maxLength(std::string_view name);

// One property's value on its own; AGENT is read by asking the server's `engines`.
Status checkValue(const std::string& name, const std::string& value, const Engines& engines);
// The job as a whole, as it would be stored: its schedule, which is left in `schedule` when given.
Status checkJob(const Properties& job, schedule::Parsed* schedule = nullptr);

} // namespace zarnexd::rules
