// The grants on folders of every server on the database.
#include "server/store/pg/PgConnection.h"

namespace zarnexd {

using pg::str;
using pg::text;

// Idempotent, under the migration lock, so it needs no schema step of its own.
void PgStore::prepareGrants(Connection& conn)
{
    pqxx::work w(conn.c);
    w.exec_params("SELECT pg_advisory_xact_lock($1)", pg::kMigrationLock);
    w.exec("CREATE TABLE IF NOT EXISTS grants (who TEXT COLLATE \"C\" NOT NULL, pattern TEXT COLLATE \"C\" NOT NULL, "
           "role TEXT NOT NULL, PRIMARY KEY (who, pattern))");
    w.commit();
}

std::vector<GrantRecord> PgStore::grants()
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        std::vector<GrantRecord> out;
        for (const auto& row : w.exec("SELECT who, pattern, role FROM grants ORDER BY who, pattern"))
            out.push_back(GrantRecord{str(row[0]), str(row[1]), roleFrom(str(row[2])).value_or(Role::None)});
        return out;
    });
}

bool PgStore::putGrant(const GrantRecord& record)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        // xmax is 0 on a row this statement inserted, and set on one it updated.
        auto r =
            w.exec_params1("INSERT INTO grants (who, pattern, role) VALUES ($1, $2, $3) ON CONFLICT (who, pattern) "
                           "DO UPDATE SET role = EXCLUDED.role RETURNING (xmax = 0)",
                           text(record.who), text(record.pattern), toString(record.role));
        w.commit();
        return r[0].as<bool>();
    });
}

bool PgStore::removeGrant(const std::string& who, const std::string& pattern)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        auto r = w.exec_params("DELETE FROM grants WHERE who = $1 AND pattern = $2", text(who), text(pattern));
        w.commit();
        return r.affected_rows() > 0;
    });
}

} // namespace zarnexd
