/*
 * Decides whether a job concerns the scheduler, either on properties in memory or as an SQL
 * condition; both walk kSchedulerActsOn, so each kind of test must mean the same in C++ and in
 * both dialects.
 */
#include "server/store/ActsOn.h"

namespace zarnexd {

bool schedulerActsOn(const Properties& properties)
{
    for (const auto& p : kSchedulerActsOn) {
        auto it = properties.find(std::string(p.property));
        if (it == properties.end())
            continue;
        const std::string& v = it->second;
        // Only spaces count as blank, so a lone tab is a set value; the SQL trims ' ' explicitly
        // to agree.
        if (p.test == ActsOnProperty::Test::NotBlank ? v.find_first_not_of(' ') != std::string::npos
                                                     : v.find(p.text) != std::string::npos)
            return true;
    }
    return false;
}

namespace {
// The texts are the list's own constants, never a request's, so quoting them is enough.
std::string quoted(std::string_view s, char mark)
{
    // Doubling the mark inside keeps the literal from ending early: it's becomes 'it''s'.
    std::string q(1, mark);
    for (char c : s) {
        q += c;
        if (c == mark)
            q += c;
    }
    return q + mark;
}
} // namespace

std::string schedulerActsOnSql(SqlDialect dialect, std::string_view prefix)
{
    const bool sqlite = dialect == SqlDialect::Sqlite;
    std::string sql = "(";
    for (const auto& p : kSchedulerActsOn) {
        const std::string col = std::string(prefix) + quoted(p.property, '"');
        if (sql.size() > 1)
            sql += " OR ";
        // A NULL column makes its term NULL rather than true, so a WHERE treats it like a missing
        // property.
        if (p.test == ActsOnProperty::Test::NotBlank)
            sql += sqlite ? "trim(" + col + ", ' ') != ''" : "btrim(" + col + ", ' ') <> ''";
        else
            sql += sqlite ? "instr(" + col + ", " + quoted(p.text, '\'') + ") > 0"
                          : "position(" + quoted(p.text, '\'') + " in " + col + ") > 0";
    }
    return sql + ")";
}

} // namespace zarnexd
