#include "server/store/sqlite/SqliteReaders.h"

namespace zarnexd {

bool SqliteStore::keepsSnapshots() const
{
    return walMode_ && keepSnapshots_.load(std::memory_order_seq_cst);
}

// Ends the read transactions kept by idle readers, in the slots and in the pool; a reader under lease ends
// its own when the lease ends (keepsSnapshots() is false by then).
void SqliteStore::dropSnapshots()
{
    for (auto& slot : readerSlots_) {
        Reader* r = slot.exchange(nullptr, std::memory_order_seq_cst);
        if (!r)
            continue;
        r->end();
        Reader* empty = nullptr;
        if (!slot.compare_exchange_strong(empty, r, std::memory_order_seq_cst, std::memory_order_relaxed)) {
            MutexLock g(poolMutex_);
            pool_.emplace_back(r);
        }
    }
    MutexLock g(poolMutex_);
    for (auto& r : pool_)
        r->end();
}

// After a commit that leaves kCheckpointBytes or more in the log, SQLite's own checkpoint (what it does by
// itself when no hook is set), with the idle readers' kept snapshots let go first: a snapshot kept would stop
// the checkpoint short of the log's end, so the log could not begin again from its start and would grow
// until afterWrite cuts it back, stalling every writer meanwhile. A snapshot a reader takes once the log is
// wholly checkpointed reads the database alone and holds nothing back.
int SqliteStore::walCommitted(void* self, sqlite3* db, const char* name, int pages)
{
    auto* store = static_cast<SqliteStore*>(self);
    store->mutex_.assertHeld(); // a commit on db_
    store->logFrames_ = pages;
    if (!store->jobsUntouchedCommit_)
        store->jobsVersion_.fetch_add(1, std::memory_order_seq_cst);
    if (pages < store->checkpointPages_)
        return SQLITE_OK;
    store->keepSnapshots_.store(false, std::memory_order_seq_cst);
    store->dropSnapshots();
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    store->keepSnapshots_.store(true, std::memory_order_seq_cst);
    return SQLITE_OK;
}

} // namespace zarnexd
