#pragma once
// Which store a location names, opened: the one place that knows both backends.
#include <memory>
#include <string>

#include "server/core/Result.h"
#include "server/store/Store.h"

namespace zarnexd {

// Opens the store at `location`: a postgresql:// (or postgres://) URL opens a PgStore, anything else is
// the path of an SQLite file.
std::unique_ptr<Store> openStore(const std::string& location);
// Whether `location` names a PostgreSQL store (which several servers may share) rather than an SQLite file.
bool isSharedStore(const std::string& location);
// `location` as it may be shown and logged: a PostgreSQL URL as postgresql://USER@HOST:PORT/DB, without
// its password; an SQLite path as it is.
std::string storeName(const std::string& location);
// A consistent copy of the store at `location` in the file `to`, made while a server uses it: an SQLite
// file is copied (backupSqliteFile); a PostgreSQL store is refused with how to back it up instead.
Status backupDatabase(const std::string& location, const std::string& to);

} // namespace zarnexd
