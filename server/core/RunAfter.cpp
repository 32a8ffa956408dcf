/*
 * Parses a comma-separated list of job ids with optional ends, and decides whether a run's status
 * satisfies such an end. parseRunAfter cuts the text at commas and hands each trimmed piece to
 * itemOf; the first error stops it, so a caller gets the full list or no items. endMeets works
 * apart from the parser, on a status name.
 */
#include "server/core/RunAfter.h"

#include <charconv>
#include <set>

#include "protocol/Protocol.h"

namespace zarnexd {
namespace {
std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

Result<AfterItem> itemOf(std::string_view item)
{
    AfterItem out;
    std::string_view id = item, end;
    if (auto colon = item.find(':'); colon != std::string_view::npos) {
        id = trimmed(item.substr(0, colon));
        end = trimmed(item.substr(colon + 1));
    }
    auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), out.job);
    // from_chars may stop early, so p must have reached the end of the id: "12x" is refused, as
    // are an id too large for 64 bits and "-3", which parses but is not positive.
    if (id.empty() || ec != std::errc() || p != id.data() + id.size() || out.job <= 0)
        return fail(protocol::kInvalidValue, "RUN_AFTER: \"" + std::string(item) +
                                                 "\" is not a job id, optionally with :succeeded, :failed or :ended");
    // Only a missing colon means the default end; "12:" has an empty end too, but goes on to be
    // refused below.
    if (end.empty() && item.find(':') == std::string_view::npos)
        return out;
    if (end == "succeeded")
        out.end = AfterEnd::Succeeded;
    else if (end == "failed")
        out.end = AfterEnd::Failed;
    else if (end == "ended")
        out.end = AfterEnd::Ended;
    else
        return fail(protocol::kInvalidValue, "RUN_AFTER: \"" + std::string(end) + "\" in \"" + std::string(item) +
                                                 "\" is not an end (succeeded, failed or ended)");
    return out;
}
} // namespace

Result<std::vector<AfterItem>> parseRunAfter(std::string_view text)
{
    std::vector<AfterItem> items;
    std::set<std::int64_t> seen;
    if (trimmed(text).empty())
        return items;
    for (;;) {
        auto comma = text.find(',');
        // Without a comma, substr gets npos and yields the rest. A trailing comma, as in "12,",
        // leaves an empty last item, which itemOf refuses.
        auto item = itemOf(trimmed(text.substr(0, comma)));
        if (!item)
            return item.error();
        // Keyed by the job alone, so "12, 12:failed" is refused too.
        if (!seen.insert(item->job).second)
            return fail(protocol::kInvalidValue, "RUN_AFTER names job " + std::to_string(item->job) + " twice");
        items.push_back(*item);
        if (items.size() > kMaxPredecessors)
            return fail(protocol::kInvalidValue,
                        "RUN_AFTER names more than " + std::to_string(kMaxPredecessors) + " jobs");
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return items;
}

std::string_view toString(AfterEnd end)
{
    switch (end) {
    case AfterEnd::Succeeded:
        return "succeeded";
    case AfterEnd::Failed:
        return "failed";
    case AfterEnd::Ended:
        return "ended";
    }
    return "succeeded";
}

bool endMeets(AfterEnd want, std::string_view status, bool ignoreErrors)
{
    const bool failed = status == "failed" || status == "timed out";
    // With ignoreErrors a failed run counts as succeeded, so it meets Succeeded and no longer
    // meets Failed.
    const bool succeeded = status == "succeeded" || (ignoreErrors && failed);
    switch (want) {
    case AfterEnd::Succeeded:
        return succeeded;
    case AfterEnd::Failed:
        return failed && !succeeded;
    case AfterEnd::Ended:
        return status != "running" && status != "cancelled";
    }
    return false;
}

} // namespace zarnexd
