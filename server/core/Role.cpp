#include "server/core/Role.h"

namespace zarnexd {

std::string toString(Role r)
{
    return r == Role::Operator ? "operator" : "viewer";
}
std::optional<Role> roleFrom(std::string_view s)
{
    if (s == "operator")
        return Role::Operator;
    if (s == "viewer")
        return Role::Viewer;
    return std::nullopt;
}

} // namespace zarnexd
