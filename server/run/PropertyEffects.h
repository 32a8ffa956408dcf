#pragma once
// Which job properties this server keeps without acting on them, so that a create or a change that sets
// one is answered with a warning naming it and why, never accepted in silence.
#include <string>
#include <vector>

#include "server/store/Store.h"

namespace zarnexd::rules {

// The names of `change` that it sets: those with a value other than empty or "N" (a flag that is off asks
// for nothing).
std::vector<std::string> namesSet(const Properties& change);

// "NAME: why" for each of `names` that `job`, as it stands after the change, keeps without effect: the
// properties this server never acts on, and those that act only beside another (INIT_TIMEOUT with HOST).
std::vector<std::string> withoutEffect(const Properties& job, const std::vector<std::string>& names);

} // namespace zarnexd::rules
