// The web hooks' deliveries as operators see them: what was sent, what waits to be tried again and what
// was given up, with why.
#include "protocol/Protocol.h"
#include "server/api/Api.h"
#include "server/core/Time.h"
#include "server/notify/Hooks.h"

namespace zarnexd {
namespace {
using namespace protocol;
using namespace api;

constexpr int kMaxPage = 500;

json deliveryJson(const Delivery& d)
{
    return json{{"id", std::to_string(d.id)},
                {"hook", shownHookUrl(d.url)},
                {"form", d.form},
                {"event", d.event},
                {"job", std::to_string(d.jobId)},
                {"run", d.runId ? json(std::to_string(d.runId)) : json(nullptr)},
                {"state", d.state},
                {"attempts", d.attempts},
                {"created", formatTime(d.createdMs)},
                {"created_ms", d.createdMs},
                {"next_ms", d.state == "pending" ? d.nextMs : 0},
                {"done", d.doneMs ? formatTime(d.doneMs) : std::string()},
                {"done_ms", d.doneMs},
                {"http_status", d.httpStatus},
                {"error", d.lastError}};
}
} // namespace

HttpResponse Api::listDeliveries(const Call& c)
{
    DeliveryQueue* q = store_.deliveryQueue();
    if (!q)
        return failure(kInternalError, "this job store keeps no web hook deliveries");
    std::string state;
    if (auto it = c.target.query.find("state"); it != c.target.query.end())
        state = it->second;
    if (!state.empty() && state != "pending" && state != "sent" && state != "failed")
        return failure(kBadRequest, "the query state must be pending, sent or failed");
    int limit = 50;
    if (auto it = c.target.query.find("limit"); it != c.target.query.end() && !it->second.empty()) {
        auto v = parseId(it->second);
        if (!v || *v > kMaxPage)
            return failure(kBadRequest, "the query limit must be a whole number from 1 to " + std::to_string(kMaxPage));
        limit = static_cast<int>(*v);
    }
    std::int64_t before = 0;
    if (auto it = c.target.query.find("before"); it != c.target.query.end() && !it->second.empty()) {
        auto v = parseId(it->second);
        if (!v)
            return failure(kBadRequest, "the query before must be a delivery id");
        before = *v;
    }
    // One more than asked tells whether an older page exists.
    auto found = q->deliveries(state, limit + 1, before);
    json list = json::array();
    for (std::size_t i = 0; i < found.size() && i < static_cast<std::size_t>(limit); ++i)
        list.push_back(deliveryJson(found[i]));
    json j;
    j["deliveries"] = std::move(list);
    if (found.size() > static_cast<std::size_t>(limit))
        j["next"] = std::to_string(found[static_cast<std::size_t>(limit) - 1].id);
    return ok(std::move(j));
}

} // namespace zarnexd
