#pragma once
// DELETE_RULE = Y: a one-time job (SCHEDULE_TYPE O) is removed once a run its schedule started has ended
// well (succeeded, or failed with IGNORE_ERRORS = Y). A run started by hand, a run that failed, timed out,
// was cancelled or interrupted keeps the job, so it can be looked at and retried.
#include "server/run/RunObserver.h"

namespace zarnexd {

class Scheduling;
class Store;

class DeleteRule : public RunObserver {
public:
    DeleteRule(Store& store, Scheduling& scheduling) : store_(store), scheduling_(scheduling) {}
    void runEnded(const Properties& job, const RunRecord& run) override;

    // Whether `job`, as it stands now, is removed after a run of `run`'s trigger that ended as `run` did.
    static bool removes(const Properties& job, const RunRecord& run);

private:
    Store& store_;
    Scheduling& scheduling_;
};

} // namespace zarnexd
