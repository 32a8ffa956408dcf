#pragma once
// `zarnexd token add|list|revoke` on the server's own machine: API tokens made straight in the store, with
// no server running or no login needed. Each answers the program's exit code (0 done, 1 failed, 2 bad usage)
// and writes what it did to `out`, what went wrong to `err`.
#include <cstdint>
#include <ostream>
#include <string>

#include "server/store/Store.h"

namespace zarnexd {

// Prints the secret once; `role` is operator or viewer, `expires` a duration ("30d", "12h") or empty for
// never.
int tokenAdd(Store& store, const std::string& name, const std::string& role, const std::string& expires,
             std::ostream& out, std::ostream& err);
// A table of the tokens: name, role, created, last used, expires; never a secret.
int tokenList(Store& store, std::ostream& out);
int tokenRevoke(Store& store, const std::string& name, std::ostream& out, std::ostream& err);

} // namespace zarnexd
