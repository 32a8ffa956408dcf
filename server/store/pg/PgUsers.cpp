// The users of every server on the database, and the end of what a user's entry granted (sessions,
// API tokens) in the transaction that changes it.
#include "server/store/pg/PgConnection.h"

namespace zarnexd {

using pg::str;
using pg::text;

namespace {
UserRecord readUser(const pqxx::row& row)
{
    return UserRecord{str(row[0]), roleFrom(str(row[1])).value_or(Role::Viewer), str(row[2])};
}
// What the user's old entry granted: their sessions and the API tokens they made.
void endGrants(pqxx::work& w, const std::string& name)
{
    w.exec_params("DELETE FROM sessions WHERE user_name = $1", text(name));
    w.exec_params("DELETE FROM tokens WHERE created_by = $1", text(name));
}
} // namespace

// Idempotent, under the migration lock, so it needs no schema step of its own.
void PgStore::prepareUsers(Connection& conn)
{
    pqxx::work w(conn.c);
    w.exec_params("SELECT pg_advisory_xact_lock($1)", pg::kMigrationLock);
    w.exec("CREATE TABLE IF NOT EXISTS users (name TEXT COLLATE \"C\" PRIMARY KEY, role TEXT NOT NULL, "
           "hash TEXT NOT NULL)");
    w.commit();
}

std::vector<UserRecord> PgStore::users()
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::nontransaction w(c);
        std::vector<UserRecord> out;
        for (const auto& row : w.exec("SELECT name, role, hash FROM users ORDER BY name"))
            out.push_back(readUser(row));
        return out;
    });
}

std::optional<UserRecord> PgStore::user(const std::string& name)
{
    return withConnection([&](pqxx::connection& c) -> std::optional<UserRecord> {
        pqxx::nontransaction w(c);
        auto r = w.exec_params("SELECT name, role, hash FROM users WHERE name = $1", text(name));
        if (r.empty())
            return std::nullopt;
        return readUser(r[0]);
    });
}

bool PgStore::addUser(const UserRecord& record)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        auto r = w.exec_params("INSERT INTO users (name, role, hash) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
                               text(record.name), toString(record.role), text(record.hash));
        w.commit();
        return r.affected_rows() > 0;
    });
}

bool PgStore::updateUser(const UserRecord& record)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        auto r = w.exec_params("UPDATE users SET role = $2, hash = $3 WHERE name = $1", text(record.name),
                               toString(record.role), text(record.hash));
        if (r.affected_rows() > 0)
            endGrants(w, record.name);
        w.commit();
        return r.affected_rows() > 0;
    });
}

bool PgStore::removeUser(const std::string& name)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        auto r = w.exec_params("DELETE FROM users WHERE name = $1", text(name));
        endGrants(w, name);
        // A user added later under the same name starts without their grants on folders.
        w.exec_params("DELETE FROM grants WHERE who = $1", text(name));
        w.commit();
        return r.affected_rows() > 0;
    });
}

int PgStore::closeUserSessions(const std::string& name)
{
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        auto r = w.exec_params("DELETE FROM sessions WHERE user_name = $1", text(name));
        w.commit();
        return static_cast<int>(r.affected_rows());
    });
}

} // namespace zarnexd
