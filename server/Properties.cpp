#include "server/Properties.h"

#include <algorithm>
#include <array>

namespace zarnexd {
namespace {
constexpr std::array<std::string_view, 70> kNames = {"ACCOUNT",
                                                     "AGENT",
                                                     "ASYNC",
                                                     "BACKUP_AGENT",
                                                     "BACKUP_HOST",
                                                     "COMMAND",
                                                     "DAY_NAME",
                                                     "DAY_NUMBER",
                                                     "DELAY",
                                                     "DELETE_RULE",
                                                     "DESCRIPTION",
                                                     "DETACHED",
                                                     "DISABLE_ON_ERROR",
                                                     "DISABLED",
                                                     "END_DATE",
                                                     "END_TIME",
                                                     "FILE",
                                                     "FRIDAY",
                                                     "HOST",
                                                     "IGNORE_ERRORS",
                                                     "INIT_TIMEOUT",
                                                     "INTERVAL",
                                                     "JOB_PASSWORD",
                                                     "JOB_TYPE",
                                                     "KEYSTROKE",
                                                     "LOG",
                                                     "MESSAGE",
                                                     "MONDAY",
                                                     "MONTHLY_TYPE",
                                                     "MSG_ACCOUNT",
                                                     "MSG_DATABASE",
                                                     "MSG_EMAIL",
                                                     "MSG_ERROR",
                                                     "MSG_FILE",
                                                     "MSG_FILE_NAME",
                                                     "MSG_FINISH",
                                                     "MSG_NOTFOUND",
                                                     "MSG_PASSWORD",
                                                     "MSG_PROFILE",
                                                     "MSG_RECIPIENT",
                                                     "MSG_SQL",
                                                     "MSG_START",
                                                     "NAME",
                                                     "NUMBER_OF_RETRIES",
                                                     "PASSWORD",
                                                     "POLLING_INTERVAL",
                                                     "PRIORITY",
                                                     "PROFILE",
                                                     "REBOOT",
                                                     "RETRY_INTERVAL",
                                                     "RETRY_ON_ERROR",
                                                     "SATURDAY",
                                                     "SAVE_ATTACHMENT",
                                                     "SCHEDULE_TYPE",
                                                     "SCRIPT",
                                                     "SEND_KEYSTROKE",
                                                     "SKIP",
                                                     "SKIP_HOLIDAY",
                                                     "SLIDE_HOLIDAY",
                                                     "SQL",
                                                     "START_DATE",
                                                     "START_IN",
                                                     "START_TIME",
                                                     "SUBJECT",
                                                     "SUNDAY",
                                                     "THURSDAY",
                                                     "TIMEOUT",
                                                     "TUESDAY",
                                                     "WEDNESDAY",
                                                     "WINDOW"};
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
