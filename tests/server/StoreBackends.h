#pragma once
// Where a store lives, per backend, for the tests that run each case on both: an SQLite file in the test's
// folder, or a fresh database of the shared throw-away PostgreSQL cluster.
#include <functional>
#include <ostream>
#include <string>

#include "PgCluster.h"
#include "TestSupport.h"

namespace zarnexd::test {

struct Backend {
    const char* name;
    std::function<std::string(const TempDir&)> location;
};

inline void PrintTo(const Backend& b, std::ostream* os)
{
    *os << b.name;
}

inline const Backend kBackends[] = {
    {"Sqlite", [](const TempDir& dir) { return dir.file("jobs.db"); }},
    {"Postgresql", [](const TempDir&) { return PgCluster::shared().createDatabase(); }},
};

} // namespace zarnexd::test
