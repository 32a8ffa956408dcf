// The users of the server, in the store beside the jobs.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "server/store/sqlite/SqliteReaders.h"

namespace zarnexd {

namespace {
UserRecord readUser(SQLite::Statement& q)
{
    return UserRecord{q.getColumn(0).getString(), roleFrom(q.getColumn(1).getString()).value_or(Role::Viewer),
                      q.getColumn(2).getString()};
}
} // namespace

// In the opening transaction; idempotent, so it needs no schema step of its own.
void SqliteStore::prepareUsers()
{
    db_.exec("CREATE TABLE IF NOT EXISTS users (name TEXT PRIMARY KEY, role TEXT NOT NULL, hash TEXT NOT NULL)");
}

std::vector<UserRecord> SqliteStore::users()
{
    ReadLease r(*this);
    auto& q = r.query("SELECT name, role, hash FROM users ORDER BY name");
    std::vector<UserRecord> out;
    while (q.executeStep())
        out.push_back(readUser(q));
    return out;
}

std::optional<UserRecord> SqliteStore::user(const std::string& name)
{
    ReadLease r(*this);
    auto& q = r.query("SELECT name, role, hash FROM users WHERE name = ?");
    q.bind(1, name);
    if (!q.executeStep())
        return std::nullopt;
    return readUser(q);
}

bool SqliteStore::addUser(const UserRecord& record)
{
    WriteLock lock(*this);
    checkRoom();
    SQLite::Statement ins(db_, "INSERT INTO users (name, role, hash) VALUES (?, ?, ?) ON CONFLICT DO NOTHING");
    ins.bind(1, record.name);
    ins.bind(2, toString(record.role));
    ins.bind(3, record.hash);
    return ins.exec() > 0;
}

// The API tokens a user made end with their entry, in the same transaction.
void SqliteStore::endTokens(const std::string& name)
{
    SQLite::Statement del(db_, "DELETE FROM tokens WHERE created_by = ?");
    del.bind(1, name);
    del.exec();
}

bool SqliteStore::updateUser(const UserRecord& record)
{
    WriteLock lock(*this);
    SQLite::Transaction t(db_, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement up(db_, "UPDATE users SET role = ?, hash = ? WHERE name = ?");
    up.bind(1, toString(record.role));
    up.bind(2, record.hash);
    up.bind(3, record.name);
    if (up.exec() == 0)
        return false;
    endTokens(record.name);
    t.commit();
    return true;
}

bool SqliteStore::removeUser(const std::string& name)
{
    WriteLock lock(*this);
    SQLite::Transaction t(db_, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement del(db_, "DELETE FROM users WHERE name = ?");
    del.bind(1, name);
    if (del.exec() == 0)
        return false;
    endTokens(name);
    // A user added later under the same name starts without them.
    SQLite::Statement grants(db_, "DELETE FROM grants WHERE who = ?");
    grants.bind(1, name);
    grants.exec();
    t.commit();
    return true;
}

} // namespace zarnexd
