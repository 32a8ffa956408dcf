// The store's one factory: which backend a location names. The backends know nothing of each other.
#include "server/store/Open.h"
#include "server/store/pg/PgStore.h"
#include "server/store/sqlite/SqliteStore.h"

namespace zarnexd {

bool isSharedStore(const std::string& location)
{
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::unique_ptr<Store> openStore(const std::string& location)
{
    if (isSharedStore(location))
        return std::make_unique<PgStore>(location);
    return std::make_unique<SqliteStore>(location);
}

std::string storeName(const std::string& location)
{
    return isSharedStore(location) ? pgServerName(location) : location;
}

Status backupDatabase(const std::string& location, const std::string& to)
{
    if (isSharedStore(location))
        return backupRefused(location);
    return backupSqliteFile(location, to);
}

} // namespace zarnexd
