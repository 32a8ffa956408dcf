#pragma once
// What the server accepts in a job: the values of the properties it interprets itself, and its schedule.
// Every check answers kInvalidValue with a text that names the property; a create answers the same text
// as an invalid definition.
#include <chrono>
#include <optional>
#include <string>

#include "server/Result.h"
#include "server/Store.h"

namespace zarnexd::rules {

// TIMEOUT: empty or a whole number of seconds up to a year; empty and 0 mean no limit.
Result<std::optional<std::chrono::milliseconds>> parseTimeout(const std::string& text);

// One property's value on its own.
Status checkValue(const std::string& name, const std::string& value);
// The job as a whole, as it would be stored: its schedule.
Status checkJob(const Properties& job);

} // namespace zarnexd::rules
