/*
 * Decides from already-read rows whether a follower is released, and writes nothing itself. plan()
 * collects one qualifying run per predecessor and moves those marks only when every predecessor
 * has one; the other functions word a refusal and convert run id lists.
 */
#include "server/store/FlowClaim.h"

#include <algorithm>
#include <charconv>

namespace zarnexd::flowclaim {

Plan plan(const std::vector<Predecessor>& preds)
{
    Plan out;
    bool all = !preds.empty();
    std::vector<std::pair<JobId, std::int64_t>> taken;
    for (const auto& p : preds) {
        if (!p.mark) {
            // With no ended run the mark becomes 0. This first mark goes out even though the
            // follower is not released.
            out.marks.emplace_back(p.item.job, p.ends.empty() ? 0 : p.ends.front().first);
            all = false;
            continue;
        }
        auto met = std::find_if(p.ends.begin(), p.ends.end(), [&](const auto& end) {
            return endMeets(p.item.end, end.second, p.ignoreErrors);
        });
        if (met == p.ends.end()) {
            all = false;
            continue;
        }
        taken.emplace_back(p.item.job, met->first);
    }
    // If A offers run 7 and B offers nothing, A's mark stays put, so run 7 can still count at a
    // later claim.
    if (!all)
        return out;
    out.released = true;
    out.marks.insert(out.marks.end(), taken.begin(), taken.end());
    for (const auto& [job, run] : taken)
        out.from.push_back(run);
    std::sort(out.from.begin(), out.from.end());
    return out;
}

std::string reasonNotStarted(const Follower& f, const std::string& refused)
{
    if (!refused.empty())
        return "could not start: " + refused;
    if (f.disabled)
        return "disabled";
    if (f.skip)
        return "skipped";
    if (f.running && !f.async)
        return "running";
    return {};
}

std::vector<std::int64_t> idsOf(const std::string& text)
{
    std::vector<std::int64_t> ids;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        std::int64_t v = 0;
        auto r = std::from_chars(p, end, v);
        // Reading stops at the first text that is no number: "1,2,x,4" gives 1 and 2.
        if (r.ec != std::errc())
            break;
        ids.push_back(v);
        p = r.ptr;
        if (p < end && *p == ',')
            ++p;
    }
    return ids;
}

std::string textOf(const std::vector<std::int64_t>& ids)
{
    std::string s;
    for (auto id : ids)
        s += (s.empty() ? "" : ",") + std::to_string(id);
    return s;
}

} // namespace zarnexd::flowclaim
