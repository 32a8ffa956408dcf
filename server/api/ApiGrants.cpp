// Grants on folders: who may see or drive the jobs of a folder without a role on the whole server, the
// check every route that touches a job makes, and the routes that manage the grants.
#include "protocol/Protocol.h"
#include "server/api/Api.h"
#include "server/core/Job.h"
#include "server/core/Log.h"

namespace zarnexd {
namespace {
using namespace protocol;
using namespace api;
namespace f = protocol::field;

constexpr std::string_view kWho = "who";
constexpr std::string_view kPattern = "pattern";
constexpr std::string_view kGrants = "grants";

json grantJson(const GrantRecord& g)
{
    return json{{key(kWho), g.who}, {key(kPattern), g.pattern}, {key(f::kRole), toString(g.role)}};
}

std::string verbOf(Role need)
{
    return need == Role::Operator ? "change or run" : "see";
}

// The refusal for a route only a role on the whole server opens.
Error refusedOnServer(const Session& s, Role need)
{
    if (s.role == Role::Viewer)
        return fail(kAccessDenied,
                    "user " + inQuotes(s.user) +
                        " is a viewer and may only list jobs, read their properties and view their logs");
    return fail(kAccessDenied, "user " + inQuotes(s.user) +
                                   " has no role on the whole server, only on the folders "
                                   "granted to them, and may not " +
                                   (need == Role::Operator ? "do" : "see") + " this");
}
// The refusal on a folder: a viewer of the whole server hears what they hear where no grant exists.
Error refusedOn(const Session& s, Role need, const std::string& what, std::string_view folder)
{
    if (s.role == Role::Viewer)
        return refusedOnServer(s, need);
    return fail(kAccessDenied, "user " + inQuotes(s.user) + " may not " + what + " folder " + inQuotes(folder));
}
} // namespace

std::vector<GrantRecord> Api::grantsOf(const Session& session)
{
    // An API token's name is "token NAME", which no grant can name: a token has its own role only.
    return grants_.of(session.user, {});
}

Role Api::roleOn(const Session& session, std::span<const GrantRecord> grants, std::string_view folder) const
{
    return higher(session.role, Grants::best(grants, folder));
}

Status Api::mayWriteIn(const Session& session, std::span<const GrantRecord> grants, std::string_view folder) const
{
    if (rank(roleOn(session, grants, folder)) >= rank(Role::Operator))
        return {};
    return refusedOn(session, Role::Operator, "put jobs in", folder);
}

Status Api::allowed(const Route& route, const Call& call)
{
    const Session& s = *call.session;
    const Role need = route.access == Access::Operator ? Role::Operator : Role::Viewer;
    if (rank(s.role) >= rank(need) || route.scope == Scope::Listed)
        return {};
    if (route.scope == Scope::Server)
        return refusedOnServer(s, need);
    // A path that names no job or run is answered by the handler, as for anyone.
    auto id = parseId(call.params.at(0));
    if (!id)
        return {};
    JobId job = *id;
    if (route.scope == Scope::Run) {
        auto run = store_.run(*id);
        if (!run)
            return {};
        if (run->jobId == 0) // a shell command's run
            return refusedOnServer(s, need);
        job = run->jobId;
    }
    auto folder = store_.property(job, std::string(prop::kFolderName));
    if (!folder)
        return {};
    if (rank(roleOn(s, grantsOf(s), *folder)) >= rank(need))
        return {};
    return refusedOn(s, need, verbOf(need) + " the jobs of", *folder);
}

HttpResponse Api::listGrants(const Call&)
{
    json list = json::array();
    for (const GrantRecord& g : grants_.list())
        list.push_back(grantJson(g));
    json j;
    j[key(kGrants)] = std::move(list);
    return ok(std::move(j));
}

HttpResponse Api::addGrant(const Call& c)
{
    auto body = Body::parse(c.http.body, false);
    if (!body)
        return failure(body.error());
    auto who = body->text(kWho);
    if (!who)
        return failure(who.error());
    auto pattern = body->text(kPattern);
    if (!pattern)
        return failure(pattern.error());
    auto roleText = body->text(f::kRole);
    if (!roleText)
        return failure(roleText.error());
    auto role = roleFrom(*roleText);
    if (!role || *role == Role::None)
        return failure(kInvalidValue, "the role must be viewer or operator, not " + inQuotes(*roleText));
    auto added = grants_.add(GrantRecord{*who, *pattern, *role});
    if (!added)
        return failure(added.error());
    log::info(*added ? "grant added" : "grant changed",
              {{"who", *who}, {"pattern", *pattern}, {"role", *roleText}, {"by", c.session->user}});
    json j;
    j["added"] = *added;
    return ok(std::move(j));
}

HttpResponse Api::removeGrant(const Call& c)
{
    auto who = c.target.query.find(key(kWho));
    auto pattern = c.target.query.find(key(kPattern));
    if (who == c.target.query.end() || pattern == c.target.query.end())
        return failure(kBadRequest, "name the grant: DELETE /api/v1/grants?who=WHO&pattern=PATTERN");
    if (Status s = grants_.remove(who->second, pattern->second); !s)
        return failure(s.error());
    log::info("grant removed", {{"who", who->second}, {"pattern", pattern->second}, {"by", c.session->user}});
    return ok();
}

HttpResponse Api::whoami(const Call& c)
{
    json list = json::array();
    for (const GrantRecord& g : grantsOf(*c.session))
        list.push_back(grantJson(g));
    json j;
    j[key(f::kUser)] = c.session->user;
    j[key(f::kRole)] = toString(c.session->role);
    j[key(kGrants)] = std::move(list);
    return ok(std::move(j));
}

} // namespace zarnexd
