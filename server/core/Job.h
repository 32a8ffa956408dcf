#pragma once
// A typed view of a job's properties: each property the server itself reads, by a function the compiler
// checks, in place of its name as text. The view holds a reference to the properties and copies nothing;
// a property the job does not have reads as empty.
#include <map>
#include <string>
#include <string_view>

namespace zarnexd {

using Properties = std::map<std::string, std::string>; // property name -> value

// The names of the properties the view reads, for the writes that set them.
namespace prop {
inline constexpr std::string_view kName = "NAME";
inline constexpr std::string_view kJobType = "JOB_TYPE";
inline constexpr std::string_view kCommand = "COMMAND";
inline constexpr std::string_view kScript = "SCRIPT";
inline constexpr std::string_view kAgent = "AGENT";
inline constexpr std::string_view kTimeout = "TIMEOUT";
inline constexpr std::string_view kAccount = "ACCOUNT";
inline constexpr std::string_view kStartIn = "START_IN";
inline constexpr std::string_view kDetached = "DETACHED";
inline constexpr std::string_view kAsync = "ASYNC";
inline constexpr std::string_view kScheduleType = "SCHEDULE_TYPE";
inline constexpr std::string_view kRetryOnError = "RETRY_ON_ERROR";
inline constexpr std::string_view kDisableOnError = "DISABLE_ON_ERROR";
inline constexpr std::string_view kDisabled = "DISABLED";
inline constexpr std::string_view kSkip = "SKIP";
inline constexpr std::string_view kDescription = "DESCRIPTION";
inline constexpr std::string_view kFolderName = "FOLDER_NAME";
inline constexpr std::string_view kHost = "HOST";
inline constexpr std::string_view kBackupHost = "BACKUP_HOST";
inline constexpr std::string_view kInitTimeout = "INIT_TIMEOUT";
// Read-only: what the store and the scheduler say of the job.
inline constexpr std::string_view kLastRunStatus = "LAST_RUN_STATUS";
inline constexpr std::string_view kLastRunTime = "LAST_RUN_TIME";
inline constexpr std::string_view kNextRunTime = "NEXT_RUN_TIME";
} // namespace prop

class Job {
public:
    explicit Job(const Properties& properties) : p_(properties) {}

    const std::string& name() const { return value(prop::kName); }
    // JOB_TYPE: empty or "P" a program (COMMAND), "S" a script (SCRIPT); anything else this server cannot run.
    const std::string& type() const { return value(prop::kJobType); }
    bool isScript() const { return type() == "S"; }
    bool isProgram() const { return type().empty() || type() == "P"; }
    const std::string& command() const { return value(prop::kCommand); }
    const std::string& script() const { return value(prop::kScript); }
    // AGENT, as the run engines read it: empty runs on this machine.
    const std::string& agent() const { return value(prop::kAgent); }
    // TIMEOUT as written: seconds, empty or 0 for none (rules::parseTimeout reads it).
    const std::string& timeout() const { return value(prop::kTimeout); }
    // ACCOUNT: the user a root server runs the job as.
    const std::string& account() const { return value(prop::kAccount); }
    // START_IN: the folder the run starts in; empty: the default start folder.
    const std::string& startIn() const { return value(prop::kStartIn); }
    // [user@]name[:port] of another machine the job runs on over SSH; empty: this machine or its AGENT.
    const std::string& host() const { return value(prop::kHost); }
    // Where the job runs when HOST cannot be reached; empty: nowhere else.
    const std::string& backupHost() const { return value(prop::kBackupHost); }
    // Seconds a run may take to start (the connection to HOST); empty: the server's setting.
    const std::string& initTimeout() const { return value(prop::kInitTimeout); }
    // DETACHED = Y: the shell's end is the run's end.
    bool detached() const { return value(prop::kDetached) == "Y"; }
    // ASYNC = Y (blanks around it aside): runs of the job may overlap.
    bool async() const { return flag(prop::kAsync); }
    // A SCHEDULE_TYPE that is not blank.
    bool scheduled() const;
    // RETRY_ON_ERROR and DISABLE_ON_ERROR hold a Y, as the store's index of scheduled jobs reads them.
    bool retriesOnError() const { return value(prop::kRetryOnError).find('Y') != std::string::npos; }
    bool disablesOnError() const { return value(prop::kDisableOnError).find('Y') != std::string::npos; }

    // Any property by name; empty when the job has none.
    const std::string& value(std::string_view name) const;

private:
    bool flag(std::string_view name) const;
    const Properties& p_;
};

} // namespace zarnexd
