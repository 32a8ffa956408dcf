#pragma once
// What a release claim decides from what it read of a follower's predecessors, the same for every backend:
// the backends read the rows and write what this answers, in one transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/core/RunAfter.h"
#include "server/store/Store.h"

namespace zarnexd::flowclaim {

// One predecessor as the claim found it.
struct Predecessor {
    AfterItem item;
    std::optional<std::int64_t> mark; // the last of its runs a release took; nullopt: none recorded yet
    // Its runs that ended after `mark` (every ended run when there is no mark), newest first: id and status.
    // A manual run is not among them: only one started with RunTrigger::Continue goes on with the flow.
    std::vector<std::pair<std::int64_t, std::string>> ends;
    bool ignoreErrors = false; // its IGNORE_ERRORS
};

struct Plan {
    bool released = false;
    std::vector<std::pair<JobId, std::int64_t>> marks; // predecessor -> the run id its mark moves to
    std::vector<std::int64_t> from;                    // the runs that released it, in id order
};

// A predecessor without a mark yet (RUN_AFTER just written) is marked at its newest end, which does not
// release: only ends after RUN_AFTER names a job count. The newest qualifying end of each is taken.
Plan plan(const std::vector<Predecessor>& preds);

// The job's own flags at the release.
struct Follower {
    bool disabled = false;
    bool skip = false;
    bool async = false;
    bool running = false; // a run of it is still going (on any server)
};
// Why a release starts no run ("" when it starts one); `refused` is the runner's refusal, if any.
std::string reasonNotStarted(const Follower& f, const std::string& refused);

// The ids of a stored "1,2,3" list, and back.
std::vector<std::int64_t> idsOf(const std::string& text);
std::string textOf(const std::vector<std::int64_t>& ids);

// Releases of one job kept; older ones go when a new one is recorded.
inline constexpr int kReleasesKept = 100;

} // namespace zarnexd::flowclaim
