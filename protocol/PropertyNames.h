#pragma once
// The 70 job property names: what the server stores and what the property dialogs offer, in the
// dialogs' list order (letters without regard to case, the underscore before every letter).
#include <array>
#include <string_view>

namespace protocol {

inline constexpr std::array<std::string_view, 70> kJobPropertyNames = {
    "ACCOUNT", "AGENT", "ASYNC", "BACKUP_AGENT", "BACKUP_HOST", "COMMAND", "DAY_NAME", "DAY_NUMBER",
    "DELAY", "DELETE_RULE", "DESCRIPTION", "DETACHED", "DISABLE_ON_ERROR", "DISABLED", "END_DATE",
    "END_TIME", "FILE", "FRIDAY", "HOST", "IGNORE_ERRORS", "INIT_TIMEOUT", "INTERVAL", "JOB_PASSWORD",
    "JOB_TYPE", "KEYSTROKE", "LOG", "MESSAGE", "MONDAY", "MONTHLY_TYPE", "MSG_ACCOUNT", "MSG_DATABASE",
    "MSG_EMAIL", "MSG_ERROR", "MSG_FILE", "MSG_FILE_NAME", "MSG_FINISH", "MSG_NOTFOUND", "MSG_PASSWORD",
    "MSG_PROFILE", "MSG_RECIPIENT", "MSG_SQL", "MSG_START", "NAME", "NUMBER_OF_RETRIES", "PASSWORD",
    "POLLING_INTERVAL", "PRIORITY", "PROFILE", "REBOOT", "RETRY_INTERVAL", "RETRY_ON_ERROR", "SATURDAY",
    "SAVE_ATTACHMENT", "SCHEDULE_TYPE", "SCRIPT", "SEND_KEYSTROKE", "SKIP", "SKIP_HOLIDAY",
    "SLIDE_HOLIDAY", "SQL", "START_DATE", "START_IN", "START_TIME", "SUBJECT", "SUNDAY", "THURSDAY",
    "TIMEOUT", "TUESDAY", "WEDNESDAY", "WINDOW",
};

} // namespace protocol
