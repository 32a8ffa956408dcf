// The due-time ledger as the scheduler writes it: the due times a tick passed over, and the runs the starters
// started, each with its fate; every record is counted by fate in the metrics.
#include "server/core/Log.h"
#include "server/ops/Metrics.h"
#include "server/schedule/Scheduling.h"

namespace zarnexd {

void Scheduling::recordDue(const std::vector<DueRecord>& rows)
{
    if (rows.empty())
        return;
    if (metrics_)
        for (const auto& r : rows)
            metrics_->dueTime(r.fate);
    try {
        store_.recordDue(rows);
    } catch (const std::exception& e) {
        log::warning("the due-time ledger could not be written",
                     {{"records", std::to_string(rows.size())}, {"error", e.what()}});
    }
}

void Scheduling::recordStart(JobId id, std::int64_t dueMs, std::int64_t startedMs, std::int64_t runId,
                             RunTrigger trigger)
{
    const std::int64_t lateMs = startedMs - dueMs;
    DueRecord r{id, dueMs, startedMs, "started", "run " + std::to_string(runId), runId};
    if (trigger == RunTrigger::CatchUp) {
        r.fate = "caught-up";
        r.detail = "no server ran at its time; caught up as run " + std::to_string(runId) + ", " +
                   std::to_string(lateMs / 1000) + " s after it";
    } else if (lateMs >= 1000) {
        r.fate = "late";
        r.detail = "run " + std::to_string(runId) + ", " + std::to_string(lateMs / 1000) + " s after its time";
    }
    std::lock_guard g(ledgerMutex_);
    startRecords_.push_back(std::move(r));
}

void Scheduling::flushStarts()
{
    std::vector<DueRecord> rows;
    {
        std::lock_guard g(ledgerMutex_);
        rows.swap(startRecords_);
    }
    recordDue(rows);
}

} // namespace zarnexd
