#pragma once
// The output of the runs in progress on this server, as it comes from their processes, for those who follow
// them. Each run keeps its last bytes in a ring of fixed size (kept by offset from the run's first byte, the
// offsets the store's output uses); a follower reads from its own offset and, when it has read all there is,
// is woken once when more comes. A follower that falls behind the ring skips ahead to the next line it still
// holds, and is told how many bytes it missed: a slow follower costs the server nothing beyond its offset.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/ThreadSafety.h"

namespace zarnexd {

// One run's output while it goes on.
class LiveRun {
public:
    LiveRun(std::size_t keep, std::int64_t start);
    LiveRun(const LiveRun&) = delete;
    LiveRun& operator=(const LiveRun&) = delete;

    // The producer's side: more output, and its end (after the run's end is recorded).
    void append(std::string_view bytes) EXCLUDES(mutex_);
    void end() EXCLUDES(mutex_);

    // What a follower at `at` reads: at most `max` bytes from there, or from the first whole line the ring
    // still holds when `at` is older than the ring (`skipped` counts the bytes passed over).
    struct Piece {
        std::string bytes;
        std::int64_t skipped = 0;
        bool ended = false; // the run has ended and every byte before `at` + bytes.size() has been read
    };
    // Reads and moves `at` on. When nothing is there and the run goes on, `wake` (given with a key of the
    // follower's own) is called once, from the producer's thread, when more comes or the run ends.
    Piece read(std::int64_t& at, std::size_t max, std::uint64_t key, std::function<void()> wake) EXCLUDES(mutex_);
    // The follower `key` is gone: its wake-up, if armed, is dropped.
    void forget(std::uint64_t key) EXCLUDES(mutex_);

    std::int64_t total() const EXCLUDES(mutex_);  // the offset after the last byte
    std::size_t waiting() const EXCLUDES(mutex_); // followers armed for more

private:
    // The bytes from `from` (not older than base()) to the end, at most `max`.
    std::string copy(std::int64_t from, std::size_t max) const REQUIRES(mutex_);
    std::int64_t base() const REQUIRES(mutex_) { return total_ - static_cast<std::int64_t>(size_); }
    char at(std::int64_t offset) const REQUIRES(mutex_);
    void wakeAll(std::vector<std::function<void()>>& out) REQUIRES(mutex_);

    mutable Mutex mutex_;
    std::vector<char> ring_ GUARDED_BY(mutex_);
    const std::size_t keep_;
    std::size_t head_ GUARDED_BY(mutex_) = 0; // where the next byte goes in ring_
    std::size_t size_ GUARDED_BY(mutex_) = 0; // bytes held
    std::int64_t total_ GUARDED_BY(mutex_) = 0;
    bool ended_ GUARDED_BY(mutex_) = false;
    std::map<std::uint64_t, std::function<void()>> waiting_ GUARDED_BY(mutex_);
};

// The runs in progress on this server, by run id.
class LiveOutput {
public:
    // Bytes each run keeps for its followers.
    static constexpr std::size_t kKeep = 256u << 10;

    explicit LiveOutput(std::size_t keep = kKeep) : keep_(keep) {}

    // The runner: a run starts (its output from offset `start`, for a run taken up again), and ends.
    std::shared_ptr<LiveRun> open(std::int64_t runId, std::int64_t start = 0) EXCLUDES(mutex_);
    void close(std::int64_t runId) EXCLUDES(mutex_);
    // A follower: the run while it goes on here; nullptr for a run that has ended or runs elsewhere.
    std::shared_ptr<LiveRun> find(std::int64_t runId) const EXCLUDES(mutex_);

private:
    const std::size_t keep_;
    mutable Mutex mutex_;
    std::map<std::int64_t, std::shared_ptr<LiveRun>> runs_ GUARDED_BY(mutex_);
};

} // namespace zarnexd
