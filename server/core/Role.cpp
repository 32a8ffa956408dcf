/*
 * Converts roles to and from their exact lower-case names and compares them through a numeric
 * rank, so that picking the more permissive of two is one comparison.
 */
#include "server/core/Role.h"

namespace zarnexd {

std::string toString(Role r)
{
    return r == Role::Operator ? "operator" : r == Role::Viewer ? "viewer" : "none";
}
std::optional<Role> roleFrom(std::string_view s)
{
    if (s == "operator")
        return Role::Operator;
    if (s == "viewer")
        return Role::Viewer;
    if (s == "none")
        return Role::None;
    return std::nullopt;
}
int rank(Role r)
{
    return r == Role::Operator ? 2 : r == Role::Viewer ? 1 : 0;
}
Role higher(Role a, Role b)
{
    return rank(a) >= rank(b) ? a : b;
}

} // namespace zarnexd
