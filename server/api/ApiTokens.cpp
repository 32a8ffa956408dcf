// API tokens: made, listed and revoked by operators; the secret is shown once, in the answer that makes it.
#include "protocol/Protocol.h"
#include "server/api/Api.h"
#include "server/core/Time.h"

namespace zarnexd {
namespace {
using namespace protocol;
using namespace api;
namespace f = protocol::field;

// Zero stands for a time that isn't set, and gives an empty text rather than the date of the
// epoch.
std::string timeOrEmpty(std::int64_t ms)
{
    return ms ? formatTime(ms) : std::string();
}
} // namespace

// Checks the fields in turn and answers with the first error, so tokens_.create() is reached only
// with a role other than None and an expiry that is 0 or later than `now`.
HttpResponse Api::createToken(const Call& c)
{
    auto body = Body::parse(c.http.body, false);
    if (!body)
        return failure(body.error());
    auto name = body->text(f::kName);
    if (!name)
        return failure(name.error());
    auto roleText = body->text(f::kRole, "viewer");
    if (!roleText)
        return failure(roleText.error());
    auto role = roleFrom(*roleText);
    if (!role || *role == Role::None)
        return failure(kInvalidValue, "the role must be operator or viewer, not " + inQuotes(*roleText));
    auto expiresIn = body->int32(f::kExpiresIn, 0);
    if (!expiresIn)
        return failure(expiresIn.error());
    if (*expiresIn < 0)
        return failure(kInvalidValue, "expires_in is a number of seconds from now, or 0 for never");
    const std::int64_t now = nowMs();
    // Widened before the multiplication: as an int, more than 2147483 seconds (about 24 days)
    // times 1000 would overflow. With 3600 the token expires at now + 3600000 ms; 0 stays 0, for
    // no expiry.
    const std::int64_t expires = *expiresIn ? now + static_cast<std::int64_t>(*expiresIn) * 1000 : 0;
    auto secret = tokens_.create(*name, *role, expires, c.session->user, now);
    if (!secret)
        return failure(secret.error());
    json j;
    j[key(f::kName)] = *name;
    j[key(f::kRole)] = toString(*role);
    j[key(f::kToken)] = *secret;
    j[key(f::kExpires)] = timeOrEmpty(expires);
    j[key(f::kExpiresMs)] = expires;
    return ok(std::move(j));
}

// Gives each time twice, as text for reading and as milliseconds; an unset one is an empty text
// beside a 0. The secret is not among the fields.
HttpResponse Api::listTokens(const Call&)
{
    json list = json::array();
    for (const auto& t : tokens_.list())
        list.push_back(json{{key(f::kName), t.name},
                            {key(f::kRole), toString(t.role)},
                            {key(f::kCreatedBy), t.createdBy},
                            {key(f::kCreated), timeOrEmpty(t.createdMs)},
                            {key(f::kCreatedMs), t.createdMs},
                            {key(f::kLastUsed), timeOrEmpty(t.lastUsedMs)},
                            {key(f::kLastUsedMs), t.lastUsedMs},
                            {key(f::kExpires), timeOrEmpty(t.expiresMs)},
                            {key(f::kExpiresMs), t.expiresMs}});
    json j;
    j[key(f::kTokens)] = std::move(list);
    return ok(std::move(j));
}

HttpResponse Api::revokeToken(const Call& c)
{
    // at() throws when there is no parameter, so the route to this handler must supply the token's
    // name.
    if (Status s = tokens_.revoke(std::string(c.params.at(0))); !s)
        return failure(s.error());
    return ok();
}

} // namespace zarnexd
