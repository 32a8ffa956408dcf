/*
 * Holds the default walk over scheduled jobs and the texts for run statuses and triggers. Each
 * toString has a reverse function that must know the same words, since an unknown text is read as
 * a fallback value and not reported.
 */
#include "server/store/Store.h"

namespace zarnexd {

void Store::eachScheduledJob(const std::vector<std::string>& names, const std::function<void(ScheduledJob&)>& each)
{
    // This default builds the whole list first; a backend that overrides it can read job by job.
    for (auto& job : scheduledJobs(names)) {
        // `each` therefore sees an empty property as a missing one.
        std::erase_if(job.properties, [](const auto& kv) { return kv.second.empty(); });
        each(job);
    }
}

std::string toString(RunStatus s)
{
    switch (s) {
    case RunStatus::Running:
        return "running";
    case RunStatus::Succeeded:
        return "succeeded";
    case RunStatus::Failed:
        return "failed";
    case RunStatus::TimedOut:
        return "timed out";
    case RunStatus::Interrupted:
        return "interrupted";
    case RunStatus::Cancelled:
        return "cancelled";
    }
    // Reached only by a value outside the enumeration.
    return "interrupted";
}

RunStatus statusFrom(const std::string& s)
{
    if (s == "running")
        return RunStatus::Running;
    if (s == "succeeded")
        return RunStatus::Succeeded;
    if (s == "failed")
        return RunStatus::Failed;
    if (s == "timed out")
        return RunStatus::TimedOut;
    if (s == "cancelled")
        return RunStatus::Cancelled;
    // "interrupted" has no test of its own and lands here too.
    return RunStatus::Interrupted;
}

RunTrigger triggerFrom(const std::string& s)
{
    if (s == "schedule")
        return RunTrigger::Schedule;
    if (s == "catch-up")
        return RunTrigger::CatchUp;
    if (s == "file")
        return RunTrigger::File;
    if (s == "after")
        return RunTrigger::After;
    if (s == "continue")
        return RunTrigger::Continue;
    // A trigger added only to toString would come back as Manual.
    return RunTrigger::Manual;
}

std::string toString(RunTrigger t)
{
    switch (t) {
    case RunTrigger::Manual:
        return "manual";
    case RunTrigger::Schedule:
        return "schedule";
    case RunTrigger::CatchUp:
        return "catch-up";
    case RunTrigger::File:
        return "file";
    case RunTrigger::After:
        return "after";
    case RunTrigger::Continue:
        return "continue";
    }
    return "manual";
}

} // namespace zarnexd
