/*
 * Checks an ended run twice, first against the properties handed in with it and then against those
 * read back from the store, and deletes the job only when both pass.
 */
#include "server/schedule/DeleteRule.h"

#include "server/core/Job.h"
#include "server/core/Log.h"
#include "server/schedule/Scheduling.h"

namespace zarnexd {

bool DeleteRule::removes(const Properties& job, const RunRecord& run)
{
    const Job j(job);
    if (j.value("DELETE_RULE") != "Y" || j.value(prop::kScheduleType) != "O")
        return false;
    // Every other trigger goes on, so a catch-up run can remove its job too.
    if (run.trigger == RunTrigger::Manual)
        return false;
    return run.status == RunStatus::Succeeded || (run.status == RunStatus::Failed && j.value("IGNORE_ERRORS") == "Y");
}

void DeleteRule::runEnded(const Properties& job, const RunRecord& run)
{
    // This first check needs no store access, so a run that keeps its job costs no read.
    if (!run.jobId || !removes(job, run))
        return;
    try {
        // The job as it is now: a change since the run started (DELETE_RULE cleared) counts.
        auto now = store_.properties(run.jobId);
        if (!now || !removes(*now, run))
            return;
        // On false, scheduling is not told and no removal is logged.
        if (!store_.deleteJob(run.jobId))
            return;
        scheduling_.jobRemoved(run.jobId);
        // The name comes from the copy read before the delete.
        log::info("a one-time job was removed after its run (DELETE_RULE = Y)",
                  {{"job", run.jobId}, {"name", Job(*now).name()}, {"run", run.id}, {"status", toString(run.status)}});
    } catch (const std::exception& e) {
        log::error("a one-time job could not be removed after its run",
                   {{"job", run.jobId}, {"run", run.id}, {"error", e.what()}});
    }
}

} // namespace zarnexd
