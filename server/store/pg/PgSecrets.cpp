// The job passwords sealed at rest: the key given, and the values kept in clear (by an older server, or one
// without the key) sealed. Every server sharing the database needs the same key.
#include <stdexcept>

#include <pqxx/pqxx>

#include "server/store/SecretBox.h"
#include "server/store/pg/PgConnection.h"
#include "server/store/pg/PgStore.h"

namespace zarnexd {

int PgStore::useSecretBox(std::shared_ptr<const SecretBox> box)
{
    if (boxOwner_)
        throw std::logic_error("the job store has its key already");
    boxOwner_ = std::move(box);
    box_.store(boxOwner_.get(), std::memory_order_release);
    if (!boxOwner_)
        return 0;
    return withConnection([&](pqxx::connection& c) {
        pqxx::work w(c);
        int sealed = 0;
        for (const std::string name : {"PASSWORD", "JOB_PASSWORD", "MSG_PASSWORD"}) {
            const std::string& col = column(name);
            // Locked until the commit, so two servers starting together seal each value once.
            auto rows = w.exec_params("SELECT id, " + col + " FROM jobs WHERE " + col + " <> '' AND left(" + col +
                                          ", $1) <> $2 FOR UPDATE",
                                      static_cast<int>(SecretBox::kPrefix.size()), std::string(SecretBox::kPrefix));
            for (const auto& row : rows) {
                w.exec_params("UPDATE jobs SET " + col + " = $1 WHERE id = $2", boxOwner_->seal(name, pg::str(row[1])),
                              row[0].as<JobId>());
                ++sealed;
            }
        }
        w.commit();
        return sealed;
    });
}

} // namespace zarnexd
