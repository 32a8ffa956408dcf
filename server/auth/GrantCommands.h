#pragma once
// `zarnexd grant add|list|remove` on the server's own machine: grants on folders written straight in the
// store, with no server running or no login needed. Each answers the program's exit code (0 done, 1 failed,
// 2 bad usage) and writes what it did to `out`, what went wrong to `err`.
#include <ostream>
#include <string>

#include "server/store/Store.h"

namespace zarnexd {

int grantAdd(Store& store, const std::string& who, const std::string& pattern, const std::string& role,
             std::ostream& out, std::ostream& err);
// A table of the grants: who, pattern, role.
int grantList(Store& store, std::ostream& out);
int grantRemove(Store& store, const std::string& who, const std::string& pattern, std::ostream& out, std::ostream& err);

} // namespace zarnexd
