#pragma once
// FILE: a job that waits for a file on this machine. Every job with FILE (an absolute path or a glob) and
// neither a schedule nor HOST, not disabled, is looked at every POLLING_INTERVAL seconds; a look that finds
// a file that was not there at the last look, or one whose size or modification time changed, starts one
// run (trigger "file"). The first look after the server starts or the job's FILE is set only takes note of
// what is there, so files already present start nothing. While a run of a job that may not overlap itself
// (no ASYNC = Y) goes on, what is new waits for the next look after its end. DELAY holds the start that many
// seconds after the look that found the file (so a file still being written can be finished first).
#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "server/core/ThreadSafety.h"
#include "server/run/Runner.h"
#include "server/store/Store.h"
#include "server/trigger/FileMatch.h"

namespace zarnexd {

class FileWatch {
public:
    FileWatch(Store& store, Runner& runner) : store_(store), runner_(runner) {}
    ~FileWatch() { stop(); }
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // Looks on a thread of its own, about every second, until stop().
    void start();
    void stop();
    // One round: the watched jobs read again when the store changed, then the looks that are due. The
    // thread calls it; tests call it themselves.
    void tick();

    // Whether a job with these properties is watched.
    static bool watches(std::string_view file, std::string_view scheduleType, std::string_view host,
                        std::string_view disabled);

private:
    struct Watched {
        std::string pattern;
        std::chrono::seconds interval{kDefaultPoll};
        bool async = false;
        std::chrono::steady_clock::time_point next{};
        std::optional<FileStates> seen; // nullopt until the first look
        std::chrono::seconds delay{0};
        std::optional<std::chrono::steady_clock::time_point> heldUntil; // a start DELAY holds back
    };
    void refresh() REQUIRES(tick_);
    void look(JobId id, Watched& w) REQUIRES(tick_);
    bool running(JobId id);

    Store& store_;
    Runner& runner_;
    Mutex tick_; // one round at a time
    std::map<JobId, Watched> jobs_ GUARDED_BY(tick_);
    std::optional<std::uint64_t> readAt_ GUARDED_BY(tick_);
    std::chrono::steady_clock::time_point lastRead_ GUARDED_BY(tick_){};
    bool everRead_ GUARDED_BY(tick_) = false;

    Mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

} // namespace zarnexd
