#include "server/Properties.h"

#include <algorithm>
#include <array>

#include "protocol/JobPropertyList.h"

namespace zarnexd {
namespace {
constexpr const auto& kNames = protocol::kJobPropertyNames;
// Settable, but not in the property dialogs' list: the job's folder in the tree.
constexpr std::array<std::string_view, 1> kExtra = {"FOLDER_NAME"};
constexpr std::array<std::string_view, 3> kReadOnly = {"LAST_RUN_STATUS", "LAST_RUN_TIME", "NEXT_RUN_TIME"};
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
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end() ||
           std::find(kExtra.begin(), kExtra.end(), name) != kExtra.end();
}
bool isReadOnlyProperty(std::string_view name)
{
    return std::find(kReadOnly.begin(), kReadOnly.end(), name) != kReadOnly.end();
}

} // namespace zarnexd
