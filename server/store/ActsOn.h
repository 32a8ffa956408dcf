#pragma once
// Which jobs the scheduler acts on, written once: a job with any of the properties below set, each tested as
// its entry says. The scheduler's own check, the SQLite index and query, and the PostgreSQL index, query and
// change feed are all made from this list, so a property added here reaches every one of them.
#include <array>
#include <string>
#include <string_view>

#include "server/core/Job.h"
#include "server/store/Store.h"

namespace zarnexd {

struct ActsOnProperty {
    enum class Test {
        NotBlank, // holds a character other than a space
        Contains, // holds `text` somewhere (a Y/N flag set: "Y", blanks around it or not)
    };
    std::string_view property;
    Test test;
    std::string_view text = {};
};

inline constexpr std::array<ActsOnProperty, 3> kSchedulerActsOn{{
    {prop::kScheduleType, ActsOnProperty::Test::NotBlank},
    {prop::kRetryOnError, ActsOnProperty::Test::Contains, "Y"},
    {prop::kDisableOnError, ActsOnProperty::Test::Contains, "Y"},
}};

// True when the scheduler acts on a job with these properties (a missing one counts as empty).
bool schedulerActsOn(const Properties& properties);

enum class SqlDialect { Sqlite, Postgresql };
// The same condition in SQL, on the jobs table's columns (one per property, named after it), each column
// name preceded by `prefix` ("j." or nothing); parenthesised, so it can stand anywhere a truth value can.
std::string schedulerActsOnSql(SqlDialect dialect, std::string_view prefix = {});

} // namespace zarnexd
