// Where a run ran: the host of a run over SSH, kept in the run's row.
#include "server/store/pg/PgConnection.h"

namespace zarnexd {

// Looked up before it is added: altering the runs table would lock out its writers at every server's start.
void PgStore::addRunHostColumn(Connection& conn)
{
    pqxx::work w(conn.c);
    w.exec_params("SELECT pg_advisory_xact_lock($1)", pg::kMigrationLock);
    if (w.exec("SELECT 1 FROM information_schema.columns WHERE table_name = 'runs' AND column_name = 'host' "
               "AND table_schema = current_schema()")
            .empty())
        w.exec("ALTER TABLE runs ADD COLUMN host TEXT NOT NULL DEFAULT ''");
    w.commit();
}

void PgStore::setRunHost(std::int64_t runId, const std::string& host)
{
    withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        w.exec_params("UPDATE runs SET host = $1 WHERE id = $2", host, runId);
        w.commit();
    });
}

} // namespace zarnexd
