#include "server/core/Properties.h"

#include <algorithm>
#include <array>

#include "protocol/JobPropertyList.h"

namespace zarnexd {
namespace {
constexpr const auto& kNames = protocol::kJobPropertyNames;
// Settable, but not in the property dialogs' list: the job's folder in the tree, its time zone, its
// holiday calendar, its web hooks, its deadlines and the jobs it follows (RUN_AFTER). A store made before one
// of them was known gains its column when it is opened.
constexpr std::array<std::string_view, 8> kExtra = {"FOLDER_NAME",  "TIME_ZONE",      "CALENDAR", "MSG_WEBHOOK",
                                                    "LATE_AFTER",   "MAX_DURATION",   "SUCCESS_WITHIN",
                                                    "RUN_AFTER"};
constexpr std::array<std::string_view, 3> kReadOnly = {"LAST_RUN_STATUS", "LAST_RUN_TIME", "NEXT_RUN_TIME"};

// Every settable name, sorted, for a search by halving: a definition, a create and a store write ask for
// each of their names.
constexpr auto kSettableSorted = [] {
    std::array<std::string_view, kNames.size() + kExtra.size()> all{};
    auto end = std::copy(kNames.begin(), kNames.end(), all.begin());
    std::copy(kExtra.begin(), kExtra.end(), end);
    std::sort(all.begin(), all.end());
    return all;
}();
static_assert(std::adjacent_find(kSettableSorted.begin(), kSettableSorted.end()) == kSettableSorted.end());
} // namespace

std::span<const std::string_view> jobPropertyNames()
{
    return kNames;
}
std::span<const std::string_view> readOnlyPropertyNames()
{
    return kReadOnly;
}

bool isSecretProperty(std::string_view name)
{
    return name == "PASSWORD" || name == "JOB_PASSWORD" || name == "MSG_PASSWORD";
}

std::span<const std::string_view> extraPropertyNames()
{
    return kExtra;
}

bool isJobProperty(std::string_view name)
{
    return std::binary_search(kSettableSorted.begin(), kSettableSorted.end(), name);
}
bool isReadOnlyProperty(std::string_view name)
{
    return std::find(kReadOnly.begin(), kReadOnly.end(), name) != kReadOnly.end();
}

} // namespace zarnexd
