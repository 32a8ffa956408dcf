#pragma once
// What a signed-in user may do: an operator drives jobs, a viewer only looks.
#include <optional>
#include <string>
#include <string_view>

namespace zarnexd {

enum class Role { Operator, Viewer };
std::string toString(Role r);
std::optional<Role> roleFrom(std::string_view s);

} // namespace zarnexd
