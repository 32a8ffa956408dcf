#pragma once
// The store's read side, for its own files: a pooled read-only connection (Reader) that may keep its read
// transaction from one use to the next, and the lease that lends one to a thread.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/store/sqlite/SqliteStore.h"

namespace zarnexd {

struct SqliteStore::Reader {
    SQLite::Database db;
    std::map<std::string, std::unique_ptr<SQLite::Statement>> statements;
    // The statements of the current lease, reset when it ends.
    std::vector<SQLite::Statement*> used;
    // A read transaction may stay open from one lease to the next, sparing SQLite's lock on the log's index
    // (two fcntl under a lock shared by every connection in the process) on each read. It stays only while
    // nothing has been committed since it began, by this process or any other: `begun` is the log index's
    // header as it was before the transaction took its snapshot, and every commit changes that header (its
    // change counter, frame count and checksum), so while the header still reads the same the snapshot is the
    // latest. `index`: the first page of the log's index, as SQLite maps it for this connection.
    const volatile std::uint32_t* index = nullptr;
    std::array<std::uint32_t, kIndexHeaderWords> begun{};
    bool open = false; // a transaction of ours is open

    // A lease gives a reader to one thread at a time, so SQLite need not lock it on every call.
    Reader(const std::string& path, std::chrono::milliseconds busyWait)
        : db(path, SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX, static_cast<int>(busyWait.count()))
    {
        used.reserve(4);
    }

    // The two copies of the index's header (a committer writes the second, then the first) as `words`.
    bool headerIs(const std::array<std::uint32_t, kIndexHeaderWords>& words) const
    {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        for (std::size_t copy = 0; copy < 2; ++copy)
            for (std::size_t i = 0; i < kIndexHeaderWords; ++i)
                if (index[copy * kIndexHeaderWords + i] != words[i])
                    return false;
        return true;
    }

    // Ready for a lease's reads: the open transaction if nothing was committed since it began, else a new
    // one (or none, autocommit, where the index is not known yet or the store keeps no snapshot now).
    void ready(bool keep)
    {
        if (open) {
            if (keep && headerIs(begun))
                return;
            end();
        }
        if (!keep || !index)
            return;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        for (std::size_t i = 0; i < kIndexHeaderWords; ++i)
            begun[i] = index[i];
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // Deferred: the snapshot is taken by the first read, after the header above was read, so a commit
        // between the two makes the header differ from `begun` and the next lease begins again.
        db.exec("BEGIN");
        open = true;
    }

    // The end of a lease; the transaction stays open only if `keep`.
    void done(bool keep)
    {
        for (auto* st : used)
            st->tryReset();
        used.clear();
        if (!index && keep)
            findIndex();
        // An error may have rolled the transaction back already.
        if (open && (!keep || sqlite3_get_autocommit(db.getHandle())))
            end();
    }

    void end()
    {
        open = false;
        if (!sqlite3_get_autocommit(db.getHandle()) &&
            sqlite3_exec(db.getHandle(), "COMMIT", nullptr, nullptr, nullptr))
            sqlite3_exec(db.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }

    // The log's index as this connection maps it, once it has read through the log (the index is mapped at
    // a connection's first read).
    void findIndex()
    {
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(db.getHandle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
            !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
            return;
        void volatile* page = nullptr;
        if (file->pMethods->xShmMap(file, 0, kIndexPage, 0, &page) == SQLITE_OK && page)
            index = static_cast<const volatile std::uint32_t*>(page);
    }
};

// The reader slot of the calling thread: threads are spread over the slots in the order they first read.
inline std::size_t readerSlotOfThisThread(std::size_t slots)
{
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine % slots;
}

class SqliteStore::ReadLease {
public:
    explicit ReadLease(SqliteStore& s)
        : store_(s), slot_(s.readerSlots_[readerSlotOfThisThread(kReaderSlots)]), uncaught_(std::uncaught_exceptions())
    {
        reader_.reset(slot_.exchange(nullptr, std::memory_order_acquire));
        if (!reader_) {
            {
                MutexLock g(s.poolMutex_);
                if (!s.pool_.empty()) {
                    reader_ = std::move(s.pool_.back());
                    s.pool_.pop_back();
                }
            }
            if (!reader_)
                reader_ = std::make_unique<Reader>(s.path_, s.limits_.busyWait);
        }
        reader_->ready(s.keepsSnapshots());
    }
    ~ReadLease()
    {
        // A statement left mid-result would pin an old snapshot of the database: always reset. A lease that
        // ends in an exception keeps no transaction.
        const bool keep = store_.keepsSnapshots() && std::uncaught_exceptions() == uncaught_;
        reader_->done(keep);
        const bool open = reader_->open;
        Reader* empty = nullptr;
        if (slot_.compare_exchange_strong(empty, reader_.get(), std::memory_order_seq_cst, std::memory_order_relaxed))
            (void)reader_.release();
        else {
            MutexLock g(store_.poolMutex_);
            store_.pool_.push_back(std::move(reader_));
        }
        // A checkpoint that began meanwhile may not have found this reader: its snapshot goes now.
        if (open && !store_.keepsSnapshots())
            store_.dropSnapshots();
    }
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;

    SQLite::Statement& query(const std::string& sql)
    {
        // Lists with many column combinations make many texts; keep the cache from growing without end.
        if (reader_->statements.size() >= 256 && !reader_->statements.count(sql)) {
            for (auto* st : reader_->used)
                st->tryReset();
            reader_->used.clear();
            reader_->statements.clear();
        }
        auto& st = reader_->statements[sql];
        if (!st)
            st = std::make_unique<SQLite::Statement>(reader_->db, sql);
        st->reset();
        st->clearBindings();
        if (std::find(reader_->used.begin(), reader_->used.end(), st.get()) == reader_->used.end())
            reader_->used.push_back(st.get());
        return *st;
    }

    sqlite3* handle() { return reader_->db.getHandle(); }

private:
    SqliteStore& store_;
    std::atomic<Reader*>& slot_;
    std::unique_ptr<Reader> reader_;
    int uncaught_;
};

// Column names come only from the fixed property list, never from a request, so quoting them is enough.
inline std::string sqliteColumn(std::string_view name)
{
    std::string c = "\"";
    c += name;
    c += '"';
    return c;
}

// The bytes of a run's output the store keeps: those of `output` (a run that ended) and of its pieces (a run
// going on, SqliteOutput.cpp) from output_dropped on. On a row of runs.
inline constexpr const char* kKeptOutputSize =
    "(length(CAST(output AS BLOB)) + ifnull((SELECT max(from_byte + length(bytes)) FROM run_output "
    "WHERE run_id = runs.id) - output_dropped, 0))";

} // namespace zarnexd
