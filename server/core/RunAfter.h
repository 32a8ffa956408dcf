#pragma once
// RUN_AFTER: the jobs a job follows, each with how its run must have ended, "12, 14:failed, 15:ended".
// The store reads it when it takes a release, the flow checks read it when it is written.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/Result.h"

namespace zarnexd {

// How a predecessor's run must have ended: succeeded (the default), failed (timed out counts), or any end
// but cancelled.
enum class AfterEnd { Succeeded, Failed, Ended };

struct AfterItem {
    std::int64_t job = 0;
    AfterEnd end = AfterEnd::Succeeded;
};

// A job follows at most this many jobs, and a chain of followers is at most this deep.
inline constexpr std::size_t kMaxPredecessors = 32;
inline constexpr std::size_t kMaxFlowDepth = 100;

// The items of a RUN_AFTER value, in its order; empty text is none. Refuses (kInvalidValue) a malformed
// item, an id named twice, or more than kMaxPredecessors.
Result<std::vector<AfterItem>> parseRunAfter(std::string_view text);
std::string_view toString(AfterEnd end);
// Whether a run that ended as `status` (the store's name: "succeeded", "failed", "timed out", ...) meets
// `want`; `ignoreErrors` (the predecessor's IGNORE_ERRORS) counts a failure as a success.
bool endMeets(AfterEnd want, std::string_view status, bool ignoreErrors);

} // namespace zarnexd
