// The web hooks' deliveries as operators see them: what was sent, what waits to be tried again and what
// was given up, with why; and the inbound triggers, secrets that each start one job.
#include <sodium.h>

#include <deque>
#include <mutex>

#include "protocol/Protocol.h"
#include "server/api/Api.h"
#include "server/auth/Tokens.h"
#include "server/core/Log.h"
#include "server/core/Time.h"
#include "server/notify/Hooks.h"

namespace zarnexd {
namespace {
using namespace protocol;
using namespace api;

constexpr int kMaxPage = 500;
constexpr std::size_t kMaxHookBody = 16 * 1024;
constexpr std::size_t kStartsPerMinute = 10; // per trigger
constexpr std::string_view kTriggerPrefix = "zxh_";

// The starts each trigger made in the last minute, by its hash: one more is allowed while fewer than
// kStartsPerMinute. Triggers unused for a minute are dropped from it.
class TriggerRate {
public:
    bool allow(const std::string& hash, std::int64_t now)
    {
        std::lock_guard g(m_);
        for (auto it = starts_.begin(); it != starts_.end();) {
            while (!it->second.empty() && it->second.front() <= now - 60'000)
                it->second.pop_front();
            it = it->second.empty() && it->first != hash ? starts_.erase(it) : std::next(it);
        }
        auto& mine = starts_[hash];
        if (mine.size() >= kStartsPerMinute)
            return false;
        mine.push_back(now);
        return true;
    }

private:
    std::mutex m_;
    std::map<std::string, std::deque<std::int64_t>> starts_;
};


TriggerRate& triggerRate()
{
    static TriggerRate rate;
    return rate;
}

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

HttpResponse Api::addHookTrigger(const Call& c)
{
    HookTriggers* triggers = store_.hookTriggers();
    auto id = parseId(c.params.at(0));
    if (!id || !store_.exists(*id))
        return failure(kNoSuchJob, "no job with id " + inQuotes(c.params.at(0)));
    if (!triggers)
        return failure(kInternalError, "this job store keeps no web hook triggers");
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    const std::string secret = std::string(kTriggerPrefix) + hex;
    if (!triggers->addTrigger(Tokens::hash(secret), *id, c.session->user, nowMs()))
        return failure(kNoSuchJob, "no job with id " + inQuotes(c.params.at(0)));
    log::info("web hook trigger made", {{"job", *id}, {"user", c.session->user}});
    return ok(json{{"job", std::to_string(*id)}, {"secret", secret}, {"path", "/api/v1/hooks/" + secret}});
}

HttpResponse Api::revokeHookTriggers(const Call& c)
{
    HookTriggers* triggers = store_.hookTriggers();
    auto id = parseId(c.params.at(0));
    if (!id || !store_.exists(*id))
        return failure(kNoSuchJob, "no job with id " + inQuotes(c.params.at(0)));
    if (!triggers)
        return failure(kInternalError, "this job store keeps no web hook triggers");
    const int n = triggers->removeTriggers(*id);
    log::info("web hook triggers revoked", {{"job", *id}, {"user", c.session->user}, {"triggers", n}});
    return ok(json{{"job", std::to_string(*id)}, {"revoked", n}});
}

// A trigger's post: starts its job, and only it, with the body (JSON, or nothing) as ZARNEX_HOOK_BODY.
HttpResponse Api::runHookTrigger(const Call& c)
{
    HookTriggers* triggers = store_.hookTriggers();
    const std::string secret(c.params.at(0));
    // Every unknown secret answers alike, and the same as a revoked one.
    const std::int64_t now = nowMs();
    const std::int64_t job =
        triggers && secret.starts_with(kTriggerPrefix) ? triggers->triggerJob(Tokens::hash(secret), now) : 0;
    if (!job) {
        log::warning("web hook trigger refused: no such trigger", {{"peer", c.http.remoteAddr}});
        return failure(kNoSuchJob, "no such web hook trigger (revoked, or never made)");
    }
    if (c.http.body.size() > kMaxHookBody)
        return refusal(413, "a web hook trigger's body holds at most " + std::to_string(kMaxHookBody) + " bytes");
    std::string body;
    if (c.http.body.find_first_not_of(" \t\r\n") != std::string::npos) {
        auto parsed = json::parse(c.http.body, nullptr, false);
        if (parsed.is_discarded())
            return refusal(400, "a web hook trigger's body is JSON, or nothing");
        body = parsed.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    const std::string hash = Tokens::hash(secret);
    if (!triggerRate().allow(hash, now)) {
        log::warning("web hook trigger refused: too many starts", {{"job", job}, {"peer", c.http.remoteAddr}});
        return refusal(429, "this web hook trigger started its job " + std::to_string(kStartsPerMinute) +
                                " times in the last minute; try again later");
    }
    RunAnswer a = runner_.runJobWithVariables(job, {{"ZARNEX_HOOK_BODY", body}});
    json j{{"job", std::to_string(job)}};
    if (a.runId)
        j["run_id"] = std::to_string(a.runId);
    log::info("run started by a web hook trigger", {{"job", job},
                                                    {"run", a.runId},
                                                    {"peer", c.http.remoteAddr},
                                                    {"error", a.status ? std::string() : a.status.error().message}});
    if (!a.status)
        return failure(a.status.error(), std::move(j));
    return ok(std::move(j));
}

} // namespace zarnexd
