#include "server/trigger/FileWatch.h"

#include <vector>

#include "server/core/Log.h"

namespace zarnexd {
namespace {
using SteadyClock = std::chrono::steady_clock;
// Without a count of the store's changes (a store shared with other servers), the jobs are read this often.
constexpr std::chrono::seconds kReadAgain{5};
const std::vector<std::string> kColumns = {"FILE", "POLLING_INTERVAL", "SCHEDULE_TYPE", "HOST", "DISABLED", "ASYNC",
                                           "DELAY"};

bool blank(std::string_view s)
{
    return s.find_first_not_of(' ') == std::string_view::npos;
}
} // namespace

bool FileWatch::watches(std::string_view file, std::string_view scheduleType, std::string_view host,
                        std::string_view disabled)
{
    return !blank(file) && blank(scheduleType) && blank(host) && disabled != "Y";
}

void FileWatch::start()
{
    thread_ = std::thread([this] {
        for (;;) {
            {
                MutexLock g(mutex_);
                if (waitFor(cv_, mutex_, std::chrono::seconds(1),
                            [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_; }))
                    return;
            }
            try {
                tick();
            } catch (const std::exception& e) {
                log::error("the file watch could not look at its jobs", {{"error", e.what()}});
            }
        }
    });
}

void FileWatch::stop()
{
    {
        MutexLock g(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void FileWatch::tick()
{
    MutexLock g(tick_);
    refresh();
    const auto now = SteadyClock::now();
    for (auto& [id, w] : jobs_)
        if (w.next <= now)
            look(id, w);
}

void FileWatch::refresh()
{
    const auto version = store_.listVersion();
    const auto now = SteadyClock::now();
    if (everRead_ && (version ? version == readAt_ : now - lastRead_ < kReadAgain))
        return;
    // The lambda keeps what it is handed; the watched jobs are matched with it below, under tick_.
    std::vector<std::pair<JobId, Watched>> found;
    store_.listEach(kColumns, [&found](const ListedRow& row) {
        const auto& v = row.values;
        if (!watches(v[0], v[2], v[3], v[4]))
            return;
        Watched w;
        w.pattern = std::string(v[0]);
        w.interval = pollInterval(std::string(v[1]));
        w.async = v[5] == "Y";
        w.delay = delaySeconds(std::string(v[6]));
        found.emplace_back(row.id, std::move(w));
    });
    std::map<JobId, Watched> next;
    for (auto& [id, w] : found) {
        if (auto it = jobs_.find(id); it != jobs_.end() && it->second.pattern == w.pattern) {
            w.next = it->second.next; // the same FILE: what was seen stays
            w.seen = std::move(it->second.seen);
            w.heldUntil = it->second.heldUntil;
        }
        next.emplace(id, std::move(w));
    }
    jobs_ = std::move(next);
    readAt_ = version;
    lastRead_ = now;
    everRead_ = true;
}

void FileWatch::look(JobId id, Watched& w)
{
    const auto now = SteadyClock::now();
    w.next = now + w.interval;
    auto found = lookAt(w.pattern);
    if (!found)
        return; // not an absolute path: the job's create was warned of it
    if (w.seen && somethingNew(*w.seen, *found)) {
        // DELAY: the start waits that long after the look that found the file; what changes meanwhile
        // joins the same run.
        if (!w.heldUntil && w.delay.count() > 0)
            w.heldUntil = now + w.delay;
        if (w.heldUntil && now < *w.heldUntil) {
            w.next = std::min(w.next, *w.heldUntil);
            return;
        }
        if (!w.async && running(id))
            return; // looked at again once the run has ended
        w.heldUntil.reset();
        RunAnswer a = runner_.runJob(id, false, RunTrigger::File);
        if (!a.status)
            log::warning("a job's file appeared but its run could not start",
                         {{"job", id}, {"file", w.pattern}, {"error", a.error()}});
        else
            log::info("a job's file appeared; its run starts", {{"job", id}, {"file", w.pattern}, {"run", a.runId}});
    }
    w.seen = std::move(*found);
}

bool FileWatch::running(JobId id)
{
    RunQuery q;
    q.job = id;
    q.limit = 1;
    auto newest = store_.runs(q);
    return !newest.empty() && newest[0].status == RunStatus::Running;
}

} // namespace zarnexd
