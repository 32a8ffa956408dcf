// Where a run ran: the host of a run over SSH, kept in the run's row.
#include <SQLiteCpp/Statement.h>

#include "server/store/sqlite/SqliteStore.h"

namespace zarnexd {

// A store made before runs kept their host gains the column, empty for the runs it holds.
void SqliteStore::addRunHostColumn()
{
    SQLite::Statement cols(db_, "PRAGMA table_info(runs)");
    while (cols.executeStep())
        if (cols.getColumn(1).getString() == "host")
            return;
    db_.exec("ALTER TABLE runs ADD COLUMN host TEXT NOT NULL DEFAULT ''");
}

void SqliteStore::setRunHost(std::int64_t runId, const std::string& host)
{
    grouped(
        [&] {
            mutex_.assertHeld(); // a grouped write runs on db_ under its lock
            auto& up = statement("UPDATE runs SET host = ? WHERE id = ?");
            up.bind(1, host);
            up.bind(2, runId);
            up.exec();
        },
        {.jobsUntouched = true});
}

} // namespace zarnexd
