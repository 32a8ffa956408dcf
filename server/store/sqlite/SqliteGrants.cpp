// The grants on folders, in the store beside the users.
#include <SQLiteCpp/Statement.h>

#include "server/store/sqlite/SqliteReaders.h"

namespace zarnexd {

// In the opening transaction; idempotent, so it needs no schema step of its own.
void SqliteStore::prepareGrants()
{
    db_.exec("CREATE TABLE IF NOT EXISTS grants (who TEXT NOT NULL, pattern TEXT NOT NULL, role TEXT NOT NULL, "
             "PRIMARY KEY (who, pattern))");
}

std::vector<GrantRecord> SqliteStore::grants()
{
    ReadLease r(*this);
    auto& q = r.query("SELECT who, pattern, role FROM grants ORDER BY who, pattern");
    std::vector<GrantRecord> out;
    // A role text that roleFrom does not know is listed as Role::None, so the grant still shows.
    while (q.executeStep())
        out.push_back(GrantRecord{q.getColumn(0).getString(), q.getColumn(1).getString(),
                                  roleFrom(q.getColumn(2).getString()).value_or(Role::None)});
    return out;
}

// True if the grant is new, false if the pair was there and got the role given.
bool SqliteStore::putGrant(const GrantRecord& record)
{
    WriteLock lock(*this);
    checkRoom();
    // On an existing pair this changes no row, and that count tells new from old; an upsert would
    // report one row for both.
    SQLite::Statement ins(db_, "INSERT INTO grants (who, pattern, role) VALUES (?, ?, ?) ON CONFLICT DO NOTHING");
    ins.bind(1, record.who);
    ins.bind(2, record.pattern);
    ins.bind(3, toString(record.role));
    if (ins.exec() > 0)
        return true;
    // Runs under the same lock as the insert, so no other writer of this store comes between.
    SQLite::Statement up(db_, "UPDATE grants SET role = ? WHERE who = ? AND pattern = ?");
    up.bind(1, toString(record.role));
    up.bind(2, record.who);
    up.bind(3, record.pattern);
    up.exec();
    return false;
}

// The pattern is compared as plain text with the stored one. False means that there was no such
// grant.
bool SqliteStore::removeGrant(const std::string& who, const std::string& pattern)
{
    WriteLock lock(*this);
    SQLite::Statement del(db_, "DELETE FROM grants WHERE who = ? AND pattern = ?");
    del.bind(1, who);
    del.bind(2, pattern);
    return del.exec() > 0;
}

} // namespace zarnexd
