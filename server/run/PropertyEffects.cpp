#include "server/run/PropertyEffects.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "server/core/Job.h"
#include "server/run/JobRules.h"

namespace zarnexd::rules {
namespace {
struct Kept {
    std::string_view name;
    std::string_view why;
};

constexpr std::string_view kNoEffect = "kept, has no effect on this server";

// The properties no run, schedule or mail of this server reads. Sorted by name.
constexpr std::array kNeverActs = {
    Kept{"BACKUP_AGENT", "no engine takes a backup agent; BACKUP_HOST serves runs over SSH"},
    Kept{"JOB_PASSWORD", "the job is not locked by a password"},
    Kept{"KEYSTROKE", "runs have no desktop session to send keys to"},
    Kept{"LOG", "the run's output is kept with the run, not appended to a file"},
    Kept{"MESSAGE", "the mail about a run has the server's own text"},
    Kept{"MSG_ACCOUNT", "mail goes out with the relay's own account"},
    Kept{"MSG_DATABASE", "runs are not written to a database"},
    Kept{"MSG_FILE", "no file is attached to the mail"},
    Kept{"MSG_FILE_NAME", "no file is attached to the mail"},
    Kept{"MSG_NOTFOUND", "no run waits for a file"},
    Kept{"MSG_PASSWORD", "mail goes out with the relay's own account"},
    Kept{"MSG_PROFILE", "mail goes out with the relay's own account"},
    Kept{"MSG_SQL", "runs are not written to a database"},
    Kept{"PASSWORD", "a run changes user without a password (ACCOUNT)"},
    Kept{"PRIORITY", "starts waiting for a run slot are not ordered by it"},
    Kept{"PROFILE", "runs have no desktop session whose profile could be loaded"},
    Kept{"REBOOT", "the server does not restart machines"},
    Kept{"SAVE_ATTACHMENT", "runs have no desktop session"},
    Kept{"SEND_KEYSTROKE", "runs have no desktop session to send keys to"},
    Kept{"SQL", "no database job runs here (JOB_TYPE P or S)"},
    Kept{"SUBJECT", "the mail about a run has the server's own subject"},
    Kept{"WINDOW", "runs have no desktop session"},
};
static_assert(std::is_sorted(kNeverActs.begin(), kNeverActs.end(),
                             [](const Kept& a, const Kept& b) { return a.name < b.name; }));

bool blank(const std::string& s)
{
    return s.find_first_not_of(' ') == std::string::npos;
}

// Why the job's FILE is not watched; empty when it is (or is not set).
std::string_view fileUnwatched(const Job& job)
{
    const std::string& file = job.value("FILE");
    if (blank(file))
        return "acts only with FILE";
    if (file[0] != '/')
        return "FILE is not an absolute path, so nothing is watched";
    if (!blank(job.value(prop::kScheduleType)))
        return "FILE acts only on a job without a schedule (SCHEDULE_TYPE empty)";
    if (!blank(job.host()))
        return "FILE is looked for on the server's machine only, so not for a job with HOST";
    return {};
}

// Why `name` has no effect in `job` though this server acts on it elsewhere; empty when it acts.
std::string_view whyHere(std::string_view name, const Job& job)
{
    if (name == "FILE" || name == "POLLING_INTERVAL" || name == "DELAY") {
        if (name == "DELAY" && blank(job.value("FILE")))
            return "acts only on a job that waits for a file (FILE): a scheduled start is not held back";
        if (std::string_view why = fileUnwatched(job); !why.empty())
            return why;
        const std::string& poll = job.value("POLLING_INTERVAL");
        if (name == "POLLING_INTERVAL" && poll.find_first_not_of("0123456789") != std::string::npos)
            return "not whole seconds, so the default of 60 s applies";
        if (name == "DELAY" && job.value(name).find_first_not_of("0123456789") != std::string::npos)
            return "not whole seconds, so the start is not held back";
        return {};
    }
    if (name == prop::kBackupHost && job.host().empty())
        return "acts only with HOST";
    if (name == "DELETE_RULE") {
        if (job.value(name) != "Y")
            return "only Y acts (the job is removed after its run)";
        if (job.value(prop::kScheduleType) != "O")
            return "acts only for a one-time job (SCHEDULE_TYPE O)";
    }
    if (name == prop::kInitTimeout) {
        if (auto limit = parseTimeout(job.initTimeout()); !limit)
            return "not a whole number of seconds, so the default start limit applies";
        if (job.host().empty() && job.agent().empty())
            return "acts only with HOST or AGENT (the connect, the cluster's queue)";
    }
    if (name == prop::kDetached && (!job.host().empty() || !job.agent().empty()))
        return "acts only for runs on the server's own machine (no HOST, no AGENT)";
    if (name == prop::kJobType && !job.isProgram() && !job.isScript())
        return "this server runs only P (a program) and S (a script); a run of this job is refused";
    return {};
}
} // namespace

std::vector<std::string> namesSet(const Properties& change)
{
    std::vector<std::string> names;
    for (const auto& [name, value] : change)
        if (!value.empty() && value != "N")
            names.push_back(name);
    return names;
}

std::vector<std::string> withoutEffect(const Properties& job, const std::vector<std::string>& names)
{
    const Job view(job);
    std::vector<std::string> out;
    for (const std::string& name : names) {
        auto it = std::lower_bound(kNeverActs.begin(), kNeverActs.end(), name,
                                   [](const Kept& k, const std::string& n) { return k.name < n; });
        if (it != kNeverActs.end() && it->name == name)
            out.push_back(name + ": " + std::string(kNoEffect) + " (" + std::string(it->why) + ")");
        else if (std::string_view why = whyHere(name, view); !why.empty())
            out.push_back(name + ": kept, " + std::string(why));
    }
    return out;
}

} // namespace zarnexd::rules
