#pragma once
// What a signed-in user may do: an operator drives jobs, a viewer only looks. None: a user with no role of
// their own on the whole server, who may do only what grants on folders give them.
#include <optional>
#include <string>
#include <string_view>

namespace zarnexd {

enum class Role { Operator, Viewer, None };
std::string toString(Role r);
std::optional<Role> roleFrom(std::string_view s);
// Orders the roles by what they allow: None < Viewer < Operator.
int rank(Role r);
// The role that allows more of the two.
Role higher(Role a, Role b);

} // namespace zarnexd
