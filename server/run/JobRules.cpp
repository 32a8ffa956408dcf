#include "server/run/JobRules.h"

#include <charconv>

#include "server/core/DeadlineValues.h"
#include "server/core/HookUrls.h"
#include "server/core/Job.h"
#include "server/core/Text.h"
#include "server/run/Engines.h"
#include "server/schedule/Schedule.h"

namespace zarnexd::rules {
namespace {
constexpr long long kMaxTimeoutSeconds = 31LL * 24 * 3600 * 12;
using text::inQuotes;
} // namespace

Result<std::optional<std::chrono::milliseconds>> parseTimeout(const std::string& text)
{
    if (text.empty())
        return std::optional<std::chrono::milliseconds>{};
    long long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || v < 0 || v > kMaxTimeoutSeconds)
        return fail(protocol::kInvalidValue,
                    "TIMEOUT must be empty or a whole number of seconds, not " + inQuotes(text));
    if (v == 0)
        return std::optional<std::chrono::milliseconds>{};
    return std::optional(std::chrono::milliseconds(v * 1000));
}

std::size_t maxLength(std::string_view name)
{
    if (name == prop::kScript)
        return kMaxScriptBytes;
    if (name == prop::kDescription || name == prop::kCommand)
        return kMaxTextBytes;
    if (name == prop::kName || name == prop::kFolderName)
        return kMaxNameBytes;
    return kMaxValueBytes;
}

Status checkValue(const std::string& name, const std::string& value, const Engines& engines)
{
    if (std::size_t max = maxLength(name); value.size() > max)
        return fail(protocol::kInvalidValue, name + " is " + std::to_string(value.size()) + " bytes long; at most " +
                                                 std::to_string(max) + " are kept");
    if (name == prop::kTimeout) {
        if (auto t = parseTimeout(value); !t)
            return t.error();
    }
    if (name == prop::kAgent) {
        if (auto a = engines.parseAgent(value); !a)
            return a.error();
    }
    if (isDeadlineProperty(name)) {
        if (auto d = parseDeadline(name, value); !d)
            return d.error();
    }
    if (name == "MSG_WEBHOOK") {
        if (auto hooks = parseHooks(value); !hooks)
            return hooks.error();
    }
    return {};
}

Status checkJob(const Properties& job, schedule::Parsed* schedule)
{
    schedule::Parsed own;
    return schedule::validate(job, schedule ? *schedule : own);
}

} // namespace zarnexd::rules
