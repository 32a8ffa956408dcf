// Grouped commits: writers that come while a group is committed queue up and are committed together by the
// next of them; the log is synced outside the write lock.
#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <utility>

#include "server/core/Log.h"
#include "server/store/sqlite/SqliteStore.h"

namespace zarnexd {

SqliteStore::WriteLock::WriteLock(SqliteStore& s) : lock_(s.mutex_)
{
    s.mutex_.assertHeld();
    if (s.syncNormal_) {
        s.db_.exec("PRAGMA synchronous=FULL");
        s.syncNormal_ = false;
    }
}

SqliteStore::WriteLock::~WriteLock() = default;

SQLite::Statement& SqliteStore::statement(const std::string& sql)
{
    if (writeStatements_.size() >= 256 && !writeStatements_.count(sql))
        writeStatements_.clear();
    auto& st = writeStatements_[sql];
    if (!st)
        st = std::make_unique<SQLite::Statement>(db_, sql);
    st->tryReset(); // the error of a failed last use was that write's own
    st->clearBindings();
    return *st;
}

void SqliteStore::hand(Pending& p, Pending::Turn turn, std::exception_ptr error)
{
    MutexLock g(p.m);
    if (!p.error)
        p.error = std::move(error);
    p.turn = turn;
    p.cv.notify_one();
}

std::uint64_t SqliteStore::grouped(const std::function<void()>& work, Grouping how)
{
    if (writesRefused_.load(std::memory_order_relaxed))
        throw syncFailure();
    Pending me;
    me.work = &work;
    me.oneStatement = how.oneStatement;
    me.durable = how.durable;
    me.jobsUntouched = how.jobsUntouched;
    bool queued = false;
    {
        MutexLock lk(groupMutex_);
        queued = leading_;
        if (queued)
            queue_.push_back(&me);
        leading_ = true;
    }
    if (queued) {
        // Asleep until a leader has synced this write (or only committed it, if it need not wait for the
        // disk), or hands this writer the lead of the next group.
        Pending::Turn turn = Pending::Turn::Wait;
        {
            MutexLock wl(me.m);
            wait(me.cv, me.m, [&] {
                me.m.assertHeld();
                return me.turn != Pending::Turn::Wait;
            });
            turn = me.turn;
        }
        if (turn == Pending::Turn::Done) {
            if (me.error)
                std::rethrow_exception(me.error);
            return me.seq;
        }
        if (turn == Pending::Turn::Sync) {
            runSyncs(me);
            return me.seq;
        }
    }
    if (leadGroups(me))
        awaitOwnSync(me);
    if (me.error)
        std::rethrow_exception(me.error);
    return me.seq;
}

// This writer leads: its group is its own write and every one queued behind it. It commits at once, also
// while a sync is under way: that sync covers only what was committed before it began, so the writers
// of this group wait for one begun after their commit (a commit beside a sync slows that sync a little,
// less than waiting for its end before committing costs the writers). Answers whether `me` waits for a sync.
bool SqliteStore::leadGroups(Pending& me)
{
    std::vector<Pending*> batch{&me};
    {
        MutexLock lk(groupMutex_);
        batch.insert(batch.end(), queue_.begin(), queue_.end());
        queue_.clear();
    }
    const bool wal = walMode_;
    auto [seq, committed] = commitGroup(batch);
    // What waits for no sync is answered now: a failed write, one asked only to be written (it learns its
    // commit's number for syncLog), and every write when commits are synced as they are made. An answered
    // writer may be gone at once. The others wait for a sync that covers their commit.
    const bool synced = committed && wal;
    me.seq = synced ? seq : 0;
    // This leader's own sync waits until it has handed the lead on.
    const bool meWaits = me.durable && !me.error && synced;
    settleGroup(batch, seq, synced, me);
    // Writers that queued meanwhile are committed by this thread too, a few groups more, rather than woken one
    // by one to lead: a woken leader's wake-up is time in which nothing is committed.
    for (int round = 1; round < kLeaderRounds; ++round) {
        std::vector<Pending*> more;
        {
            MutexLock lk(groupMutex_);
            more.swap(queue_);
        }
        if (more.empty())
            break;
        auto [moreSeq, moreCommitted] = commitGroup(more);
        settleGroup(more, moreSeq, moreCommitted && wal, me);
    }
    // The next group is led by the writer that has waited longest; the others that came meanwhile join it.
    Pending* next = nullptr;
    {
        MutexLock lk(groupMutex_);
        if (queue_.empty()) {
            leading_ = false;
        } else {
            next = queue_.front();
            queue_.erase(queue_.begin());
        }
    }
    if (next)
        hand(*next, Pending::Turn::Lead);
    return meWaits;
}

// The writers of a group committed (but the leader) wait for a sync; one of them begins it at once, while
// the leader goes on committing, unless a sync that covers them is under way already or kMaxSyncs are (one
// that ends hands the duty on). The others are answered now.
void SqliteStore::settleGroup(const std::vector<Pending*>& group, std::uint64_t groupSeq, bool groupSynced,
                              const Pending& leader)
{
    std::vector<Pending*> toSync;
    for (Pending* p : group) {
        if (p == &leader)
            continue;
        if (p->durable && !p->error && groupSynced) {
            p->seq = groupSeq;
            toSync.push_back(p);
        } else {
            p->seq = groupSynced ? groupSeq : 0;
            hand(*p, Pending::Turn::Done);
        }
    }
    if (toSync.empty())
        return;
    Pending* duty = nullptr;
    std::exception_ptr broken;
    {
        MutexLock lk(syncMutex_);
        if (syncBroken_) {
            broken = std::make_exception_ptr(syncFailure());
        } else {
            syncWaiters_.insert(syncWaiters_.end(), toSync.begin() + 1, toSync.end());
            if (groupSeq > syncCovers_ && syncsUnderWay_ < kMaxSyncs) {
                ++syncsUnderWay_;
                duty = toSync.front();
            } else {
                syncWaiters_.push_back(toSync.front());
            }
        }
    }
    if (broken)
        for (Pending* p : toSync)
            hand(*p, Pending::Turn::Done, broken);
    else if (duty)
        hand(*duty, Pending::Turn::Sync);
}

// The leader, its groups committed and the lead handed on, waits for a sync that covers its own write, or
// begins one.
void SqliteStore::awaitOwnSync(Pending& me)
{
    bool mine = false;
    {
        MutexLock lk(syncMutex_);
        if (syncBroken_)
            throw syncFailure();
        if (me.seq <= syncedTo_)
            return;
        {
            MutexLock g(me.m); // from here on a syncer may answer it
            me.turn = Pending::Turn::Wait;
        }
        if (me.seq > syncCovers_ && syncsUnderWay_ < kMaxSyncs) {
            ++syncsUnderWay_;
            mine = true;
        } else {
            syncWaiters_.push_back(&me);
        }
    }
    if (mine)
        runSyncs(me);
    else
        awaitSync(me);
}

// Commits `batch` in one transaction, each write in a savepoint of its own unless it is one statement;
// a write that fails has its error set. Answers the commit's number and whether it was committed.
std::pair<std::uint64_t, bool> SqliteStore::commitGroup(const std::vector<Pending*>& batch)
{
    std::uint64_t seq = 0;
    bool committed = false;
    {
        MutexLock dbLock(mutex_);
        try {
            // The commit only writes the log; a sync after it (runSyncs) puts it on the disk, outside the write
            // lock, so the next group commits while this one's sync is under way.
            if (walMode_ && !syncNormal_) {
                db_.exec("PRAGMA synchronous=NORMAL");
                syncNormal_ = true;
            }
            // IMMEDIATE: the write lock is taken at once, through the busy wait. A deferred transaction whose
            // first statement reads would meet another process's write with "busy" at once, unwaited.
            statement("BEGIN IMMEDIATE").exec(); // prepared once, as are the group's savepoints and its commit
            inGroup_ = true;
            for (Pending* p : batch) {
                if (p->oneStatement) {
                    // A statement that fails takes back what it did itself; no savepoint is needed.
                    try {
                        (*p->work)();
                    } catch (...) {
                        p->error = std::current_exception();
                        resetStatements();
                        if (db_.getHandle() && sqlite3_get_autocommit(db_.getHandle()))
                            throw; // the failure ended the transaction: none of the group is written
                    }
                    continue;
                }
                statement("SAVEPOINT one_write").exec();
                try {
                    (*p->work)();
                    statement("RELEASE one_write").exec();
                } catch (...) {
                    p->error = std::current_exception();
                    resetStatements(); // a statement left mid-step would keep the savepoint from being undone
                    statement("ROLLBACK TO one_write").exec();
                    statement("RELEASE one_write").exec();
                }
            }
            jobsUntouchedCommit_ =
                std::all_of(batch.begin(), batch.end(), [](const Pending* p) { return p->jobsUntouched; });
            resetStatements(); // a read left mid-result would hold the commit back
            statement("COMMIT").exec();
            jobsUntouchedCommit_ = false;
            if (std::exchange(listTouched_, false))
                ++listVersion_;
            committed = true;
            seq = ++commits_;
        } catch (...) {
            jobsUntouchedCommit_ = false;
            // The commit failed: nothing of the group was written.
            for (Pending* p : batch)
                if (!p->error)
                    p->error = std::current_exception();
            // Every statement is reset before the rollback, and the rollback is checked: a transaction left
            // open, or a statement left in progress, would refuse every later write of the connection.
            resetStatements();
            if (!sqlite3_get_autocommit(db_.getHandle()))
                (void)sqlite3_exec(db_.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
            if (!sqlite3_get_autocommit(db_.getHandle()))
                log::error("the job store could not roll back a failed write",
                           {{"store", path_}, {"error", sqlite3_errmsg(db_.getHandle())}});
        }
        inGroup_ = false;
        groupRoom_.reset();
        try {
            afterWrite();
        } catch (const std::exception&) {
            // A checkpoint that fails now is tried again after the next write.
        }
    }
    return {seq, committed};
}

// Resets every statement of the write connection that is mid-step: after a failure, before a commit.
void SqliteStore::resetStatements()
{
    sqlite3* db = db_.getHandle();
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st))
        if (sqlite3_stmt_busy(st))
            sqlite3_reset(st);
}

std::runtime_error SqliteStore::syncFailure() const
{
    return std::runtime_error("the disk of the job store " + path_ +
                              " failed to store a write; the server must be restarted");
}

void SqliteStore::awaitSync(Pending& me)
{
    Pending::Turn turn = Pending::Turn::Wait;
    {
        MutexLock wl(me.m);
        wait(me.cv, me.m, [&] {
            me.m.assertHeld();
            return me.turn != Pending::Turn::Wait;
        });
        turn = me.turn;
    }
    if (turn == Pending::Turn::Sync)
        runSyncs(me);
    else if (me.error)
        std::rethrow_exception(me.error);
}

// Holds a duty to sync (syncsUnderWay_ counts it): one sync, which covers every commit made before it began,
// and so `me`. Answers every waiter on the disk now, then hands the duty to a waiter that no sync begun so far
// covers. Up to kMaxSyncs run side by side: a commit made while one is under way need not wait for its end
// before its own begins (the disk takes two flushes side by side in about the time of one).
void SqliteStore::runSyncs(Pending& me)
{
    MutexLock lk(syncMutex_);
    for (;;) {
        const std::uint64_t covers = commits_.load();
        syncCovers_ = std::max(syncCovers_, covers);
        lk.unlock();
        const bool ok = syncLogFile();
        lk.lock();
        if (ok)
            syncedTo_ = std::max(syncedTo_, covers);
        else {
            syncBroken_ = true; // after a failed sync the kernel may have dropped the pages: trust none
            writesRefused_.store(true, std::memory_order_relaxed);
        }
        std::vector<Pending*> answered;
        const bool broken = syncBroken_;
        const std::uint64_t syncedTo = syncedTo_;
        const std::uint64_t begun = syncCovers_;
        std::erase_if(syncWaiters_, [&](Pending* p) {
            if (!broken && p->seq > syncedTo)
                return false;
            answered.push_back(p);
            return true;
        });
        const bool mine = syncBroken_ || me.seq <= syncedTo_;
        Pending* next = nullptr;
        if (mine) {
            // The duty goes on (syncsUnderWay_ stays counted) to a waiter that needs a sync of its own.
            auto uncovered =
                std::find_if(syncWaiters_.begin(), syncWaiters_.end(), [&](Pending* p) { return p->seq > begun; });
            if (!syncBroken_ && uncovered != syncWaiters_.end()) {
                next = *uncovered;
                syncWaiters_.erase(uncovered);
            } else {
                --syncsUnderWay_;
            }
        }
        std::exception_ptr error = syncBroken_ ? std::make_exception_ptr(syncFailure()) : nullptr;
        syncCv_.notify_all(); // for syncLog's waiters
        lk.unlock();
        if (next) // first: the next sync starts while the answers go out
            hand(*next, Pending::Turn::Sync);
        for (Pending* p : answered)
            hand(*p, Pending::Turn::Done, error);
        if (mine) {
            if (error)
                std::rethrow_exception(error);
            return;
        }
        lk.lock();
    }
}

bool SqliteStore::syncLogFile()
{
    // The log's current file, whatever became of the one before: fdatasync acts on the file, not on the
    // descriptor, so a descriptor of our own reaches what SQLite wrote.
    int fd = ::open((path_ + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fdatasync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Returns once the write-ahead log holds commit `seq` on the disk: after a sync under way that began after
// that commit, else after one of its own (once fewer than kMaxSyncs are under way).
void SqliteStore::syncLog(std::uint64_t seq)
{
    MutexLock lk(syncMutex_);
    while (syncedTo_ < seq) {
        if (syncBroken_)
            throw syncFailure();
        if (seq <= syncCovers_ || syncsUnderWay_ >= kMaxSyncs) {
            // Until a sync ends: one that covers `seq`, or one that leaves room for a sync of this caller's.
            wait(syncCv_, syncMutex_, [&] {
                syncMutex_.assertHeld();
                return syncedTo_ >= seq || syncBroken_ || (seq > syncCovers_ && syncsUnderWay_ < kMaxSyncs);
            });
            continue;
        }
        ++syncsUnderWay_;
        lk.unlock();
        Pending me;
        me.seq = seq;
        runSyncs(me);
        return;
    }
}

} // namespace zarnexd
