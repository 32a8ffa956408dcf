/*
 * Carries out the grant commands on the store itself: each works through a short-lived Grants or
 * the grant table, prints the result and returns an exit code.
 */
#include "server/core/Text.h"
#include "server/auth/GrantCommands.h"

#include <algorithm>
#include <vector>

#include "server/auth/Grants.h"

namespace zarnexd {
namespace {
constexpr int kOk = 0, kFailed = 1, kUsage = 2;
} // namespace

int grantAdd(Store& store, const std::string& who, const std::string& pattern, const std::string& role,
             std::ostream& out, std::ostream& err)
{
    auto r = roleFrom(role);
    // Grants::add() refuses None as well, but it takes a Role, so text that names no role has to
    // be caught here.
    if (!r || *r == Role::None) {
        err << "zarnexd: the role must be viewer or operator, not \"" << role << "\"\n";
        return kUsage;
    }
    Grants grants(store.grantTable());
    auto added = grants.add(GrantRecord{who, pattern, *r});
    if (!added) {
        err << "zarnexd: " << added.error().message << "\n";
        // add() fails only over its arguments (who, pattern or role), hence bad usage and not a
        // failure.
        return kUsage;
    }
    out << (*added ? "granted " : "changed: ") << who << " is " << role << " on " << pattern << "\n";
    return kOk;
}

int grantList(Store& store, std::ostream& out)
{
    std::vector<std::vector<std::string>> rows = {{"WHO", "PATTERN", "ROLE"}};
    for (const auto& g : store.grantTable().grants())
        rows.push_back({g.who, g.pattern, toString(g.role)});
    out << text::columns(rows);
    return kOk;
}

int grantRemove(Store& store, const std::string& who, const std::string& pattern, std::ostream& out, std::ostream& err)
{
    Grants grants(store.grantTable());
    // A grant that isn't there is a failure with exit code 1, so a script can tell it from a
    // removal.
    if (Status s = grants.remove(who, pattern); !s) {
        err << "zarnexd: " << s.error().message << "\n";
        return kFailed;
    }
    out << "grant to " << who << " on " << pattern << " removed\n";
    return kOk;
}

} // namespace zarnexd
