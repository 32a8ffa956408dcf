#pragma once
// The PostgreSQL store's connections, for its own files: a pooled libpq connection, the lease that lends one,
// withConnection (an operation tried once more on a new connection when the first was found broken), and
// the small helpers every statement uses.
#include <poll.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <pqxx/pqxx>

#include "server/store/pg/PgStore.h"

namespace zarnexd::pg {

// Taken (per database) while the schema is created or migrated, so instances opening together wait.
inline constexpr std::int64_t kMigrationLock = 0x7a61726e65786400; // "zarnexd\0"
// The first key of the two-key advisory lock a live instance holds on its number (the second key).
inline constexpr int kInstanceLockClass = 0x7a617200; // "zar\0"

// Text columns cannot hold a NUL byte, and libpq would cut the value there without a word.
inline const std::string& text(const std::string& value)
{
    if (value.find('\0') != std::string::npos)
        throw std::invalid_argument("a job property value holds a NUL byte, which the job store cannot keep");
    return value;
}

inline std::string str(const pqxx::field& f)
{
    return f.is_null() ? std::string() : std::string(f.c_str(), f.size());
}

// An idle connection has nothing to read: anything there is the server's goodbye (it was ended, or the
// server went down), or the connection closed. Such a connection is dropped before it is used.
inline bool idleAndSound(pqxx::connection& c)
{
    pollfd p{c.sock(), POLLIN, 0};
    return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
}

// The bytes of a run's output the store keeps, on a row of runs named `t`: those of `output` (a run that
// ended) and of its pieces (a run going on, PgOutput.cpp) from output_dropped on.
inline std::string keptOutputSize(const std::string& t)
{
    return "(octet_length(" + t +
           ".output) + coalesce((SELECT max(o.from_byte + octet_length(o.bytes)) FROM "
           "run_output o WHERE o.run_id = " +
           t + ".id) - " + t + ".output_dropped, 0))";
}

// The kept bytes of the pieces of the run `t` from the byte `from` on (an SQL value), in order.
inline std::string outputPieces(const std::string& t, const std::string& from)
{
    const std::string first = "greatest(" + from + ", " + t + ".output_dropped)";
    return "coalesce((SELECT string_agg(substring(o.bytes FROM (greatest(" + first +
           " - o.from_byte, 0) + 1)::integer), ''::bytea ORDER BY o.from_byte) FROM run_output o WHERE o.run_id = " +
           t + ".id AND o.from_byte + octet_length(o.bytes) > " + first + "), ''::bytea)";
}

// The web hook deliveries' table (PgDeliveries.cpp), made in the opening transaction `w`.
void createDeliveryTable(pqxx::work& w);
// The flows' tables, made when missing (PgFlows.cpp).
void flowTables(pqxx::work& w);

} // namespace zarnexd::pg

namespace zarnexd {

struct PgStore::Connection {
    pqxx::connection c;
    explicit Connection(const std::string& url) : c(url) {}
};

// A connection taken from the pool; it goes back when the lease ends, unless it was found broken.
class PgStore::Lease {
public:
    explicit Lease(PgStore& s, bool fresh) : store_(s)
    {
        while (!fresh && !conn_) {
            {
                MutexLock g(s.poolMutex_);
                if (s.idle_.empty())
                    break;
                conn_ = std::move(s.idle_.back());
                s.idle_.pop_back();
            }
            if (!pg::idleAndSound(conn_->c))
                conn_.reset();
        }
        if (!conn_)
            conn_ = s.connect();
    }
    ~Lease()
    {
        if (!conn_ || !conn_->c.is_open())
            return;
        MutexLock g(store_.poolMutex_);
        if (store_.idle_.size() < kIdleKept)
            store_.idle_.push_back(std::move(conn_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    pqxx::connection& operator*() { return conn_->c; }
    void drop() { conn_.reset(); }

private:
    static constexpr std::size_t kIdleKept = 16;
    PgStore& store_;
    std::unique_ptr<Connection> conn_;
};

// Reads are one statement each, atomic on their own, so they run without BEGIN and COMMIT (one round trip);
// writes run in a transaction, so a connection lost during the commit is told apart from one lost before.
template <class Op> auto PgStore::withConnection(Op&& op)
{
    for (int attempt = 0;; ++attempt) {
        // A pooled connection may have died while idle (server restart, idle timeout): the second try
        // takes a new one.
        Lease lease(*this, attempt > 0);
        try {
            return op(*lease);
        } catch (const pqxx::in_doubt_error& e) {
            // The commit may or may not have happened: trying again could write twice.
            lease.drop();
            throw std::runtime_error("the job store " + server_ +
                                     " lost the connection while committing; "
                                     "the change may or may not have been made: " +
                                     e.what());
        } catch (const pqxx::broken_connection& e) {
            lease.drop();
            if (attempt > 0)
                throw std::runtime_error("the job store " + server_ + " cannot be reached: " + e.what());
        } catch (const pqxx::disk_full& e) {
            throw StoreFull("the job store " + server_ +
                            " is out of disk space; new jobs and runs are refused "
                            "until space is freed: " +
                            e.what());
        } catch (const pqxx::sql_error& e) {
            throw std::runtime_error("the job store " + server_ + " refused a statement: " + e.what());
        }
    }
}

} // namespace zarnexd
