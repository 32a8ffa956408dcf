// The due-time ledger of a job: every due time the scheduler reached and what became of it, newest first,
// shown on the job's own clock.
#include <chrono>

#include "protocol/Protocol.h"
#include "server/api/Api.h"
#include "server/core/Time.h"
#include "server/schedule/DueTimes.h"

namespace zarnexd {
namespace {
using namespace protocol;
using namespace api;
constexpr int kDefaultShown = 50;
} // namespace

HttpResponse Api::jobDue(const Call& c)
{
    auto id = parseId(c.params.at(0));
    auto props = id ? store_.properties(*id) : std::nullopt;
    if (!props)
        return failure(kNoSuchJob, "no job with id " + inQuotes(c.params.at(0)));
    int limit = kDefaultShown;
    if (auto it = c.target.query.find("limit"); it != c.target.query.end() && !it->second.empty()) {
        const auto n = parseId(it->second);
        if (!n || *n > Store::kDueKept)
            return failure(kBadRequest,
                           "the query limit must be a whole number from 1 to " + std::to_string(Store::kDueKept));
        limit = static_cast<int>(*n);
    }
    // The job's clock; a job whose schedule is not understood is shown on the default zone.
    schedule::Parsed p;
    (void)schedule::validate(*props, p);
    const auto cals = scheduling_.calendars();
    const schedule::Zone zone = p.zone ? *p.zone : cals->defaultZone;
    auto at = [](std::int64_t ms) { return schedule::TimePoint(std::chrono::milliseconds(ms)); };
    json lines = json::array();
    for (const auto& r : store_.dueRecords(*id, limit))
        lines.push_back(json{{"due", zone.format(at(r.dueMs), true)},
                             {"due_ms", r.dueMs},
                             {"fate", r.fate},
                             {"detail", r.detail},
                             {"run_id", r.runId ? std::to_string(r.runId) : std::string()},
                             {"recorded", formatTime(r.recordedMs)}});
    return ok(json{{"id", std::to_string(*id)},
                   {"time_zone", zone.isLocal() ? std::string("local") : zone.name()},
                   {"due", std::move(lines)}});
}

} // namespace zarnexd
