/*
 * Runs the token commands typed on the server's machine, working directly on the store through a
 * short-lived Tokens object. Arguments are checked before anything is written, so a usage error
 * leaves the store as it was. Listing reads the store's records and lays them out as text columns.
 */
#include "server/core/Text.h"
#include "server/auth/TokenCommands.h"

#include <algorithm>
#include <vector>

#include "protocol/Duration.h"
#include "server/auth/Tokens.h"
#include "server/core/Time.h"

namespace zarnexd {
namespace {
constexpr int kOk = 0, kFailed = 1, kUsage = 2;

// Zero stands for a time that was never set, so each column supplies its own word for it.
std::string timeOr(std::int64_t ms, const char* none)
{
    return ms ? formatTime(ms) : std::string(none);
}
} // namespace

int tokenAdd(Store& store, const std::string& name, const std::string& role, const std::string& expires,
             std::ostream& out, std::ostream& err)
{
    auto r = roleFrom(role);
    if (!r || *r == Role::None) {
        err << "zarnexd: the role must be operator or viewer, not \"" << role << "\"\n";
        return kUsage;
    }
    // Tokens::create checks the name too, but a failure there would answer kFailed; checking here
    // makes a bad name a usage error.
    if (Status s = Tokens::checkName(name); !s) {
        err << "zarnexd: " << s.error().message << "\n";
        return kUsage;
    }
    // One reading of the clock serves both the expiry and the creation time, so create compares
    // the two on the same base.
    const std::int64_t now = nowMs();
    std::int64_t expiresMs = 0;
    if (!expires.empty()) {
        auto seconds = protocol::parseDuration(expires);
        if (!seconds) {
            err << "zarnexd: the expiry \"" << expires << "\" is not a duration such as 90d, 12h or 30m\n";
            return kUsage;
        }
        // Seconds become milliseconds: 30m is 1800 s, so the token ends 1,800,000 ms after now.
        expiresMs = now + *seconds * 1000;
    }
    Tokens tokens(store);
    auto secret = tokens.create(name, *r, expiresMs, "zarnexd token add", now);
    if (!secret) {
        err << "zarnexd: " << secret.error().message << "\n";
        return kFailed;
    }
    // Only the secret goes to `out`, so a script can capture it; the explanation goes to `err`.
    out << *secret << "\n";
    err << "token " << name << " added (" << toString(*r) << ", "
        << (expiresMs ? "expires " + formatTime(expiresMs) : std::string("never expires"))
        << "); it is shown only this once\n";
    return kOk;
}

int tokenList(Store& store, std::ostream& out)
{
    std::vector<std::vector<std::string>> rows = {{"NAME", "ROLE", "CREATED", "LAST USED", "EXPIRES"}};
    for (const auto& t : store.tokens())
        rows.push_back({t.name, toString(t.role), timeOr(t.createdMs, "-"), timeOr(t.lastUsedMs, "never"),
                        timeOr(t.expiresMs, "never")});
    out << text::columns(rows);
    return kOk;
}

int tokenRevoke(Store& store, const std::string& name, std::ostream& out, std::ostream& err)
{
    Tokens tokens(store);
    if (Status s = tokens.revoke(name); !s) {
        err << "zarnexd: " << s.error().message << "\n";
        return kFailed;
    }
    out << "token " << name << " revoked\n";
    return kOk;
}

} // namespace zarnexd
