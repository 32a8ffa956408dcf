#include "server/api/Api.h"

#include <chrono>
#include <cstdio>
#include <random>

#include "protocol/Protocol.h"
#include "server/core/Log.h"
#include "server/core/Time.h"

namespace zarnexd {
namespace {
using namespace protocol;
using namespace api;
namespace f = protocol::field;

// Matches `segments` against a pattern such as "jobs/{id}/log"; fills `params` with the {…} segments.
bool matches(std::string_view pattern, const std::vector<std::string>& segments, std::vector<std::string_view>& params)
{
    params.clear();
    std::size_t i = 0, pos = 0;
    while (pos <= pattern.size() && !pattern.empty()) {
        std::size_t end = pattern.find('/', pos);
        std::string_view part = pattern.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (i >= segments.size())
            return false;
        if (part.size() > 1 && part.front() == '{' && part.back() == '}')
            params.emplace_back(segments[i]);
        else if (part != segments[i])
            return false;
        ++i;
        if (end == std::string_view::npos)
            break;
        pos = end + 1;
    }
    return i == segments.size();
}

// The names of the query's parameters, without their values (which may hold what is not for a log).
std::string queryNames(std::string_view target)
{
    std::string names;
    auto q = target.find('?');
    if (q == std::string_view::npos)
        return names;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        std::string_view name = part.substr(0, part.find('='));
        if (!name.empty()) {
            if (!names.empty())
                names += ',';
            names += name.substr(0, 64);
        }
        if (amp == std::string_view::npos)
            break;
        rest.remove_prefix(amp + 1);
    }
    return names;
}

std::string randomPrefix()
{
    std::random_device rd;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
    return buf;
}
} // namespace

const std::vector<Api::Route>& Api::routes()
{
    static const std::vector<Route> table = {
        {"GET", "health", Access::Anyone, &Api::health},
        {"POST", "sessions", Access::Anyone, &Api::login},
        {"DELETE", "sessions/current", Access::Viewer, &Api::logout, Scope::Listed},
        {"GET", "jobs", Access::Viewer, &Api::listJobs, Scope::Listed},
        {"POST", "jobs", Access::Operator, &Api::createJob, Scope::Listed},
        {"GET", "jobs/{id}", Access::Viewer, &Api::getJob, Scope::Job},
        {"PUT", "jobs/{id}", Access::Operator, &Api::replaceJob, Scope::Job},
        {"DELETE", "jobs/{id}", Access::Operator, &Api::deleteJob, Scope::Job},
        {"POST", "jobs/{id}/disable", Access::Operator, &Api::disableJob, Scope::Job},
        {"POST", "jobs/{id}/enable", Access::Operator, &Api::enableJob, Scope::Job},
        {"POST", "jobs/{id}/run", Access::Operator, &Api::runJob, Scope::Job},
        {"GET", "jobs/{id}/log", Access::Viewer, &Api::jobLog, Scope::Job},
        {"GET", "jobs/{id}/definition", Access::Viewer, &Api::jobDefinition, Scope::Job},
        {"GET", "jobs/{id}/runs", Access::Viewer, &Api::jobRuns, Scope::Job},
        {"GET", "runs", Access::Viewer, &Api::listRuns, Scope::Listed},
        {"GET", "runs/{id}", Access::Viewer, &Api::getRun, Scope::Run},
        {"GET", "runs/{id}/output", Access::Viewer, &Api::runOutput, Scope::Run},
        {"POST", "runs/{id}/cancel", Access::Operator, &Api::cancelRun, Scope::Run},
        {"GET", "tokens", Access::Operator, &Api::listTokens},
        {"POST", "tokens", Access::Operator, &Api::createToken},
        {"DELETE", "tokens/{name}", Access::Operator, &Api::revokeToken},
        {"GET", "jobs/{id}/properties/{name}", Access::Viewer, &Api::getProperty, Scope::Job},
        {"PUT", "jobs/{id}/properties/{name}", Access::Operator, &Api::setProperty, Scope::Job},
        {"POST", "commands", Access::Operator, &Api::runCommand},
        {"POST", "scripts", Access::Operator, &Api::runScript},
        {"GET", "/metrics", Access::Metrics, &Api::metrics},
        // Holiday calendars, the default time zone, a job's next due times.
        {"GET", "calendars", Access::Viewer, &Api::listCalendars},
        {"POST", "calendars", Access::Operator, &Api::createCalendar},
        {"GET", "calendars/{name}", Access::Viewer, &Api::getCalendar},
        {"DELETE", "calendars/{name}", Access::Operator, &Api::deleteCalendar},
        {"POST", "calendars/{name}/days", Access::Operator, &Api::changeCalendarDays},
        {"POST", "calendars/{name}/import", Access::Operator, &Api::importCalendar},
        {"GET", "settings/time-zone", Access::Viewer, &Api::getTimeZone},
        {"PUT", "settings/time-zone", Access::Operator, &Api::setTimeZone},
        {"GET", "jobs/{id}/next", Access::Viewer, &Api::jobNext, Scope::Job},
        {"GET", "jobs/{id}/due", Access::Viewer, &Api::jobDue, Scope::Job},
        {"GET", "hooks/deliveries", Access::Operator, &Api::listDeliveries},
        {"POST", "jobs/{id}/hook", Access::Operator, &Api::addHookTrigger},
        {"DELETE", "jobs/{id}/hook", Access::Operator, &Api::revokeHookTriggers},
        {"POST", "hooks/{secret}", Access::Anyone, &Api::runHookTrigger},
        // Flows.
        {"GET", "runs/{id}/flow", Access::Viewer, &Api::runFlow, Scope::Run},
        {"GET", "jobs/{id}/flow", Access::Viewer, &Api::jobFlow, Scope::Job},
        // Grants on folders (ApiGrants.cpp).
        {"GET", "grants", Access::Operator, &Api::listGrants},
        {"POST", "grants", Access::Operator, &Api::addGrant},
        {"DELETE", "grants", Access::Operator, &Api::removeGrant},
        {"GET", "sessions/current", Access::Viewer, &Api::whoami, Scope::Listed},
    };
    return table;
}

Api::Api(Store& store, Users& users, Sessions& sessions, LoginThrottle& throttle, Tokens& tokens, Runner& runner,
         Scheduling& scheduling, Metrics& metrics, AddressList metricsAllow)
    : store_(store), users_(users), sessions_(sessions), throttle_(throttle), tokens_(tokens), runner_(runner),
      scheduling_(scheduling), metrics_(metrics), grants_(store.grantTable()), metricsAllow_(std::move(metricsAllow)),
      requestPrefix_(randomPrefix())
{
    // What was granted on a user's entry ends when the entry goes or changes: removed, given another role or
    // another password.
    users_.onChange([this](const std::string& name) { userChanged(name); });
}

Api::~Api()
{
    users_.onChange(nullptr);
}

void Api::userChanged(const std::string& name)
{
    std::size_t sessions = sessions_.closeUser(name);
    auto tokens = tokens_.revokeMadeBy(name);
    log::info("user changed: their sessions and tokens end", {{"user", name},
                                                              {"sessions", static_cast<long long>(sessions)},
                                                              {"tokens", static_cast<long long>(tokens.size())}});
}

// The route's full path pattern, as the metrics name it ("/api/v1/jobs/{id}"): made once for every route.
std::string_view Api::routeLabel(const Route& route)
{
    static const std::vector<std::string> labels = [] {
        std::vector<std::string> v;
        for (const Route& r : routes())
            v.push_back(r.pattern.front() == '/' ? std::string(r.pattern)
                                                 : std::string(path::kPrefix) + "/" + std::string(r.pattern));
        return v;
    }();
    return labels[static_cast<std::size_t>(&route - routes().data())];
}

HttpResponse Api::handle(const HttpRequest& req)
{
    auto start = std::chrono::steady_clock::now();
    std::string id = requestPrefix_ + "-" + std::to_string(++requests_);
    Seen seen;
    HttpResponse res;
    try {
        res = dispatch(req, seen);
    } catch (const StoreFull& e) {
        log::error(e.what(), {{"request", id}});
        res = failure(kServerBusy, e.what());
    } catch (const std::exception& e) {
        log::error("request failed", {{"request", id}, {"error", e.what()}});
        res = failure(kInternalError, std::string("internal error: ") + e.what());
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    metrics_.httpRequest(req.method, seen.route ? routeLabel(*seen.route) : std::string_view("other"), res.status,
                         secs);
    // The path and the query's names only: never a value, a header or a body.
    std::string_view target = req.target;
    std::string_view path = target.substr(0, std::min(target.find('?'), std::size_t{256}));
    // A web hook trigger's path is its secret.
    if (seen.route && seen.route->handler == &Api::runHookTrigger)
        path = "/api/v1/hooks/{secret}";
    log::info("request", {{"method", req.method.substr(0, 16)},
                          {"path", path},
                          {"query", queryNames(target)},
                          {"status", res.status},
                          {"ms", secs * 1000},
                          {"user", seen.user.empty() ? std::string("-") : seen.user},
                          {"peer", req.remoteAddr},
                          {"request", id}});
    return res;
}

bool Api::answersAtOnce(const HttpRequest& req) const
{
    if (req.method != "GET")
        return false;
    constexpr std::string_view bearer = "Bearer ";
    if (!req.authorization.empty() && (req.authorization.compare(0, bearer.size(), bearer) != 0 ||
                                       Tokens::looksLikeToken(req.authorization.substr(bearer.size()))))
        return false;
    std::string_view path = req.target;
    path = path.substr(0, path.find('?'));
    constexpr std::string_view prefix = "/api/v1/";
    if (path.substr(0, prefix.size()) != prefix)
        return false;
    path.remove_prefix(prefix.size());
    std::vector<std::string_view> parts;
    for (;;) {
        auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos || parts.size() > 4)
            break;
        path.remove_prefix(slash + 1);
    }
    if (parts.size() == 1)
        return parts[0] == "health";
    if (parts.size() == 2)
        return parts[0] == "jobs" || parts[0] == "runs";
    if (parts.size() == 3 && parts[0] == "runs" && parts[2] == "output")
        return followsLiveRun(parts[1], req.target);
    return parts.size() == 4 && parts[0] == "jobs" && parts[2] == "properties";
}

// A follower of a run in progress here takes one store read and is then pushed its output: no worker needed.
bool Api::followsLiveRun(std::string_view run, std::string_view target) const
{
    const auto q = target.find('?');
    if (q == std::string_view::npos || target.find("follow", q) == std::string_view::npos)
        return false;
    auto id = parseId(run);
    return id && runner_.liveOutput().find(*id) != nullptr;
}

Api::Lane Api::laneOf(const HttpRequest& req)
{
    std::string_view target = req.target;
    const auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    constexpr std::string_view prefix = "/api/v1/";
    if (path.substr(0, prefix.size()) != prefix)
        return Lane::Short;
    path.remove_prefix(prefix.size());
    auto endsWith = [&](std::string_view s) {
        return path.size() >= s.size() && path.substr(path.size() - s.size()) == s;
    };
    if (req.method == "POST") {
        if (path == "sessions")
            return Lane::Login;
        if (path == "commands" || path == "scripts" || (path.substr(0, 5) == "jobs/" && endsWith("/run")))
            return Lane::Long;
    }
    if (req.method == "GET" && path.substr(0, 5) == "runs/" && endsWith("/output") &&
        query.find("follow") != std::string_view::npos)
        return Lane::Long;
    return Lane::Short;
}

HttpResponse Api::dispatch(const HttpRequest& req, Seen& seen)
{
    auto target = parseTarget(req.target);
    if (!target)
        return failure(target.error());
    auto notFound = [&] { return refusal(404, "unknown path " + inQuotes(target->rawPath)); };
    if (target->rawPath == "/ui" || target->rawPath.starts_with("/ui/"))
        return console(req, target->rawPath);

    // Paths and methods are known before any session check, so an unknown path is a 404 for everyone.
    std::vector<std::string_view> params;
    const Route* route = routeFor(*target, req.method, &params);
    if (!route) {
        if (!routeFor(*target, {}))
            return notFound();
        return refusal(405, "method " + inQuotes(req.method) + " is not allowed on " + inQuotes(target->rawPath));
    }
    seen.route = route;
    Call call{req, *target, std::move(params), std::nullopt, {}};
    if (!openTo(*route, req)) {
        if (Status s = authenticate(req, call); !s)
            return failure(s.error());
        seen.user = call.session->user;
        if (Status s = allowed(*route, call); !s)
            return failure(s.error());
    }
    return (this->*(route->handler))(call);
}

// With an empty `method`, any route of the path.
const Api::Route* Api::routeFor(const Target& target, std::string_view method,
                                std::vector<std::string_view>* params) const
{
    std::vector<std::string_view> own;
    for (const Route& r : routes()) {
        bool outside = r.pattern.front() == '/';
        if (outside ? r.pattern != target.rawPath
                    : !target.underPrefix || !matches(r.pattern, target.segments, params ? *params : own))
            continue;
        if (method.empty() || r.method == method)
            return &r;
    }
    return nullptr;
}

bool Api::openTo(const Route& route, const HttpRequest& req) const
{
    return route.access == Access::Anyone ||
           (route.access == Access::Metrics && req.authorization.empty() && metricsAllow_.allows(req.remoteAddr));
}

std::size_t Api::bodyLimit(const HttpRequest& head, std::size_t limit) const
{
    auto target = parseTarget(head.target);
    const Route* route = target ? routeFor(*target, head.method) : nullptr;
    if (route && route->access == Access::Anyone)
        return std::min(limit, kOpenBodyLimit);
    return limit;
}

bool Api::checksUnreadAtOnce(const HttpRequest& head) const
{
    constexpr std::string_view bearer = "Bearer ";
    return head.authorization.compare(0, bearer.size(), bearer) != 0 ||
           !Tokens::looksLikeToken(std::string_view(head.authorization).substr(bearer.size()));
}

std::optional<HttpResponse> Api::refuseUnread(const HttpRequest& head)
{
    auto target = parseTarget(head.target);
    const Route* route = target ? routeFor(*target, head.method) : nullptr;
    if (route) {
        if (openTo(*route, head))
            return std::nullopt;
        Call call{head, *target, {}, std::nullopt, {}};
        if (authenticate(head, call))
            return std::nullopt;
    }
    // Answered as the whole request would be: the same status, body, log line and count.
    return handle(head);
}

Status Api::authenticate(const HttpRequest& req, Call& call)
{
    // A change of a user (through another server on the store, or `zarnexd user ...`) ends what it took
    // away before this call is let in: userChanged() runs from here.
    users_.recheck();
    constexpr std::string_view bearer = "Bearer ";
    if (req.authorization.empty())
        return fail(kNotConnected, "no session: log in first (Authorization: Bearer TOKEN)");
    if (req.authorization.compare(0, bearer.size(), bearer) != 0)
        return fail(kNotConnected, "the Authorization header must be \"Bearer TOKEN\"");
    call.token = req.authorization.substr(bearer.size());
    if (Tokens::looksLikeToken(call.token)) {
        auto t = tokens_.use(call.token, nowMs());
        if (!t)
            return fail(kNotConnected, "the API token is unknown, revoked or expired");
        call.session = Session{"token " + t->name, t->role, Clock::now()};
        call.apiToken = true;
        return {};
    }
    call.session = sessions_.use(call.token);
    if (!call.session)
        return fail(kNotConnected, "the session has expired or was closed; log in again");
    return {};
}

HttpResponse Api::health(const Call&)
{
    return ok();
}

HttpResponse Api::login(const Call& c)
{
    auto body = Body::parse(c.http.body, false);
    if (!body)
        return failure(body.error());
    auto user = body->text(f::kUser);
    if (!user)
        return failure(user.error());
    auto password = body->text(f::kPassword);
    if (!password)
        return failure(password.error());
    // No valid name is longer than 64, so a longer one need not be kept whole in the throttle's table.
    if (user->size() > 65)
        user->resize(65);
    // Counted before the check, so logins sent at once cannot all be checked before the first failure counts.
    if (long long left = throttle_.admit(*user, c.http.remoteAddr)) {
        metrics_.loginFailed("throttled");
        log::warning("login refused: too many failed logins",
                     {{"user", *user}, {"peer", c.http.remoteAddr}, {"retry_in_s", left}});
        HttpResponse res =
            failure(kLoginRefused, "too many failed logins; try again in " + std::to_string(left) + " s");
        res.status = 429;
        return res;
    }
    std::optional<Role> role;
    {
        hashing_.acquire();
        struct Release {
            std::counting_semaphore<64>& s;
            ~Release() { s.release(); }
        } release{hashing_};
        role = users_.verify(*user, *password);
    }
    if (!role) {
        metrics_.loginFailed("password");
        log::warning("login refused: wrong user name or password", {{"user", *user}, {"peer", c.http.remoteAddr}});
        return failure(kLoginRefused, "wrong user name or password");
    }
    throttle_.succeeded(*user, c.http.remoteAddr);
    // A user without a role on the whole server logs in only while a grant on some folder names them.
    if (*role == Role::None && !grants_.any(*user, {})) {
        metrics_.loginFailed("no_grant");
        log::warning("login refused: no role and no grant", {{"user", *user}, {"peer", c.http.remoteAddr}});
        return failure(kLoginRefused, "user " + inQuotes(*user) + " has no role and no grant on any folder");
    }
    auto token = sessions_.open(*user, *role);
    if (!token)
        return failure(token.error());
    json j;
    j[key(f::kToken)] = *token;
    j[key(f::kRole)] = toString(*role);
    return ok(std::move(j));
}

HttpResponse Api::logout(const Call& c)
{
    if (c.apiToken)
        return failure(kBadRequest, "an API token has no session to close; revoke it with DELETE /api/v1/tokens/NAME");
    sessions_.close(c.token);
    return ok();
}

HttpResponse Api::metrics(const Call&)
{
    Metrics::Now now;
    for (const auto& [job, runs] : runner_.runningJobs())
        now.runsRunning += runs;
    now.background = runner_.activeCount();
    now.sessions = sessions_.size();
    HttpResponse res;
    res.body = metrics_.render(now);
    res.contentType = "text/plain; version=0.0.4; charset=utf-8";
    return res;
}

} // namespace zarnexd
