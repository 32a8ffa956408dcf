// The job passwords sealed at rest: the key given, and the values an older server kept in clear sealed.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <stdexcept>

#include "server/core/Properties.h"
#include "server/store/SecretBox.h"
#include "server/store/sqlite/SqliteReaders.h"
#include "server/store/sqlite/SqliteStore.h"

namespace zarnexd {

int SqliteStore::useSecretBox(std::shared_ptr<const SecretBox> box)
{
    if (boxOwner_)
        throw std::logic_error("the job store has its key already");
    WriteLock lock(*this);
    boxOwner_ = std::move(box);
    box_.store(boxOwner_.get(), std::memory_order_release);
    if (!boxOwner_)
        return 0;
    int sealed = 0;
    SQLite::Transaction t(db_, SQLite::TransactionBehavior::IMMEDIATE);
    for (const std::string name : {"PASSWORD", "JOB_PASSWORD", "MSG_PASSWORD"}) {
        const std::string column = sqliteColumn(name);
        SQLite::Statement q(db_, "SELECT id, " + column + " FROM jobs WHERE " + column + " <> '' AND substr(" + column +
                                     ", 1, ?) <> ?");
        q.bind(1, static_cast<int>(SecretBox::kPrefix.size()));
        q.bind(2, std::string(SecretBox::kPrefix));
        SQLite::Statement up(db_, "UPDATE jobs SET " + column + " = ? WHERE id = ?");
        while (q.executeStep()) {
            up.bind(1, boxOwner_->seal(name, q.getColumn(1).getString()));
            up.bind(2, q.getColumn(0).getInt64());
            up.exec();
            up.reset();
            ++sealed;
        }
    }
    t.commit();
    if (sealed == 0)
        return 0;
    ++listVersion_;
    // The clear values would linger in the freed space of their pages and in the log's frames: the file is
    // rebuilt from its live rows and the log cut back, so neither keeps them.
    db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    db_.exec("VACUUM");
    db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return sealed;
}

} // namespace zarnexd
