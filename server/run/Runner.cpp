/*
 * Starts, follows, cancels and records the runs of jobs and commands, and runs scripts on the
 * caller's thread. A background run holds a Slot, which counts against the limit, and a Live
 * entry, through which cancel reaches it; its output goes to live readers and, in pieces, to its
 * row. When a job's run ends, endJobRun stores the end, tells the observers and only then releases
 * whoever waits. Ends the store refuses wait in unwritten_ for a rewriter thread, and stop() gives
 * them a last try. mutex_ guards the counts, the live entries and the unwritten ends.
 */
#include "server/run/Runner.h"

#include "server/core/Log.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>

#include "protocol/Protocol.h"
#include "server/core/Job.h"
#include "server/core/Time.h"
#include "server/quor/Quor.h"
#include "server/run/JobRules.h"
#include "server/run/RunText.h"

namespace zarnexd {
namespace {
using namespace protocol;
using runtext::refused;
using runtext::tail;
using runtext::withLine;

// With 5 bytes dropped and "abc" kept, the text is "[5 bytes of earlier output dropped]", a line
// break, then "abc".
std::string withDropNote(const RunOutcome& o)
{
    if (!o.dropped)
        return o.output;
    std::string s = "[";
    s += std::to_string(o.dropped);
    s += " bytes of earlier output dropped]\n";
    s += o.output;
    return s;
}

// Gathers a run's output as it arrives and adds it to the run's row in bounded pieces, not byte by byte.
class OutputFeed {
public:
    OutputFeed(Store& store, std::int64_t runId) : store_(store), runId_(runId) {}
    // Has to be called with empty chunks too: a small piece still pending is written by the first
    // call after kOutputFlush has passed, even if the run prints nothing more.
    void operator()(std::string_view chunk)
    {
        pending_.append(chunk);
        if (pending_.size() > kMaxRunOutput)
            pending_.erase(0, pending_.size() - kMaxRunOutput); // the row keeps no more either
        auto now = std::chrono::steady_clock::now();
        if (pending_.empty() || (pending_.size() < Runner::kOutputFlushBytes && now - last_ < Runner::kOutputFlush))
            return;
        // Set before the write, so a store that fails is not tried again at once for every small
        // chunk.
        last_ = now;
        try {
            store_.appendRunOutput(runId_, pending_, kMaxRunOutput);
        } catch (const std::exception& e) {
            // Followers see it at the end instead; the run goes on.
            log::warning("the output of a run could not be stored yet", {{"run", runId_}, {"error", e.what()}});
        }
        // Cleared after a failed write as well. The piece is not sent again by itself; the output
        // passed to finishRun at the run's end makes up for it.
        pending_.clear();
    }

private:
    Store& store_;
    std::int64_t runId_;
    std::string pending_;
    // Starts at the clock's epoch, so the first output normally goes to the row at once instead of
    // waiting out an interval.
    std::chrono::steady_clock::time_point last_{};
};

// Ends a run's live output when it goes out of scope: after its end is recorded, or when that throws.
struct LiveClose {
    LiveClose(LiveOutput& l, std::int64_t id) : live(l), runId(id) {}
    LiveOutput& live;
    std::int64_t runId;
    LiveClose(const LiveClose&) = delete;
    LiveClose& operator=(const LiveClose&) = delete;
    ~LiveClose() { live.close(runId); }
};

} // namespace

// Despite its name, cancelFd_ signals that the server is stopping: the hooks pass it on as
// serverStopFd, while a single run is cancelled through its own Live::stopFd.
Runner::Runner(Store& store, Engines& engines, RunnerLimits limits, RunObserver* observer)
    : store_(store), engines_(engines), limits_(limits), cancelFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (observer)
        observers_.push_back(observer);
}

void Runner::addObserver(RunObserver& observer)
{
    observers_.push_back(&observer);
}

Runner::~Runner()
{
    // Must come before the close, since followers poll cancelFd_ until stop() has seen them out.
    stop();
    if (cancelFd_ >= 0)
        ::close(cancelFd_);
}

void Runner::interrupt()
{
    // The exchange lets one caller through, so interrupt() may be called early and again by stop()
    // with a single write to the eventfd.
    if (!stopping_.exchange(true)) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(cancelFd_, &one, sizeof one);
    }
}

// The order matters. Followers are told first, then their slots are awaited; closing_ sends the
// rewriter home; the lock is let go because ending runs need mutex_. flushEnds comes after the
// workers, so that ends they failed to store are already in unwritten_, and the engines close once
// no run needs them.
void Runner::stop()
{
    interrupt();
    MutexLock lock(mutex_);
    // Script runs cannot be cut short from outside; wait for them within their own time limit.
    waitFor(idle_, mutex_, limits_.scriptTimeLimit + std::chrono::seconds(5),
            [&]() REQUIRES(mutex_) { return background_ == 0; });
    closing_ = true;
    rewrite_.notify_all();
    lock.unlock();
    workers_.stop(WorkQueue::Queued::Run); // a run already handed to a thread is still followed to its end
    flushEnds();
    engines_.close();
}

// Counts slots, so asynchronous commands are included, and the number can pass maxBackground when
// runs are resumed.
int Runner::activeCount()
{
    MutexLock g(mutex_);
    return background_;
}

std::map<JobId, int> Runner::runningJobs()
{
    MutexLock g(mutex_);
    return running_;
}

bool Runner::isRunning(JobId id)
{
    MutexLock g(mutex_);
    return running_.count(id) > 0;
}

Runner::Live::~Live()
{
    // Closed when the last holder lets go. A cancel that still holds the entry can therefore write
    // to stopFd after endLive has taken it off the map.
    if (stopFd >= 0)
        ::close(stopFd);
}

// A script gets no eventfd because nothing polls one while it runs; cancel checks `script` before
// it touches stopFd.
std::shared_ptr<Runner::Live> Runner::addLive(std::int64_t runId, bool script)
{
    auto l = std::make_shared<Live>();
    l->script = script;
    if (!script)
        l->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    MutexLock g(mutex_);
    live_[runId] = l;
    return l;
}

// The entry leaves the map under the lock and the promise is set outside it. A second call for the
// same run finds nothing and returns, which matters because a promise can be set only once.
void Runner::endLive(std::int64_t runId, RunStatus endedAs)
{
    std::shared_ptr<Live> l;
    {
        MutexLock g(mutex_);
        auto it = live_.find(runId);
        if (it == live_.end())
            return;
        l = std::move(it->second);
        live_.erase(it);
    }
    l->recorded.set_value(endedAs);
}

FollowHooks Runner::liveHooks(std::int64_t runId, const Live& live)
{
    FollowHooks h;
    h.cancelFd = live.stopFd;
    h.serverStopFd = cancelFd_;
    // Held by shared_ptr so that copies of the hooks gather into one buffer; with a feed each,
    // pending output would be split or stored twice.
    h.output = [feed = std::make_shared<OutputFeed>(store_, runId),
                live = liveOutput_.open(runId)](std::string_view chunk) {
        live->append(chunk);
        (*feed)(chunk);
    };
    return h;
}

std::shared_ptr<Runner::Live> Runner::findLive(std::int64_t runId)
{
    MutexLock g(mutex_);
    auto it = live_.find(runId);
    return it == live_.end() ? nullptr : it->second;
}

// Looks for the run among the live ones first and reads its row only to say why it is not there.
// Once the run is told to stop, the call blocks for up to 16 s (kRunStopGrace of 1 s plus 15 s)
// until endLive hands over the status, and answers success only for Cancelled.
Status Runner::cancel(std::int64_t runId)
{
    std::shared_ptr<Live> l = findLive(runId);
    const std::string name = "run " + std::to_string(runId);
    if (!l) {
        auto r = store_.run(runId);
        if (!r)
            return fail(kNoSuchRun, "no run with id " + std::to_string(runId));
        if (r->status != RunStatus::Running)
            return fail(kInvalidValue, name + " has already ended (" + toString(r->status) + ")");
        // A start is recorded a moment before the runner takes the run up: look again for a while.
        for (int i = 0; i < 100 && !l; ++i) {
            // 100 tries of 10 ms: about a second passes before the run is taken to belong to
            // another server.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            l = findLive(runId);
        }
        if (!l)
            return fail(kNotAvailable,
                        name + " is running on another server of this store; cancel it on the server that runs it");
    }
    if (l->script)
        return fail(kNotAvailable, name + " is a script run, which cannot be cut short; its time limit ends it");
    // The follower sees stopFd become readable and ends the run on its own thread; nothing is
    // killed from here.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(l->stopFd, &one, sizeof one);
    // The supervisor gives the run's processes their grace, then kills what is left.
    if (l->ended.wait_for(kRunStopGrace + std::chrono::seconds(15)) != std::future_status::ready)
        return fail(kTimedOut, name + " was told to stop but has not ended yet");
    // A run that ended by itself while the cancel came (it succeeded, failed or timed out first) was not
    // cancelled: the answer says how it did end, as for a run that had ended before.
    if (const RunStatus endedAs = l->ended.get(); endedAs != RunStatus::Cancelled)
        return fail(kInvalidValue, name + " ended (" + toString(endedAs) + ") before it could be cancelled");
    return {};
}

void Runner::runStarted(JobId id)
{
    MutexLock g(mutex_);
    ++running_[id];
}

void Runner::runEnded(JobId id)
{
    MutexLock g(mutex_);
    // The entry is erased at zero because isRunning asks whether the key exists, not what its
    // count is.
    if (--running_[id] <= 0)
        running_.erase(id);
}

// The check and the increment share one lock, so two callers cannot both take the last slot. With
// maxBackground 4 and 4 slots taken, an ordinary call is refused, while one with `evenIfFull`
// makes it 5. A stopping server refuses both.
Result<Runner::Slot> Runner::beginBackground(bool evenIfFull)
{
    MutexLock g(mutex_);
    if (stopping_)
        return fail(kServerBusy, "the server is stopping");
    if (background_ >= limits_.maxBackground && !evenIfFull)
        return fail(kServerBusy, "too many runs at once (" + std::to_string(background_) + "); try again later");
    ++background_;
    return Slot(this);
}

Runner::Slot::~Slot()
{
    // A Slot made with nullptr stands for no count and gives nothing back. It serves threads that
    // must not count, or whose slot is held elsewhere.
    if (!r_)
        return;
    MutexLock g(r_->mutex_);
    --r_->background_;
    // Wakes stop(), which waits for background_ to reach 0.
    r_->idle_.notify_all();
}

void Runner::startThread(Slot slot, std::function<void()> body)
{
    // The slot is given back when the job is done with, outside the queue's lock (its return takes mutex_).
    auto job = [slot = std::make_shared<Slot>(std::move(slot)), body = std::move(body)] { body(); };
    // A queue that takes no more work shows as an exception here, not as a Status, so callers must
    // be ready for a throw.
    if (!workers_.submit(std::move(job)))
        throw std::runtime_error("the runner is stopping");
}

RunAnswer Runner::runJob(JobId id, bool wait, RunTrigger trigger)
{
    return startJob(id, wait, trigger, {}, {});
}

RunAnswer Runner::runJobRecorded(JobId id, RecordStart record, RunTrigger trigger, std::function<void()> started)
{
    return startJob(id, false, trigger, started, record);
}

// Turns the store's exception into a Status. The text says that the run started because it goes on
// regardless: a caller that simply tried again could run the job twice.
Status Runner::startDurable(std::uint64_t mark)
{
    try {
        store_.awaitDurable(mark);
    } catch (const std::exception& e) {
        log::error("the start of a run could not be stored durably", {{"error", e.what()}});
        return fail(kInternalError, std::string("the run started, but its start could not be stored: ") + e.what());
    }
    return {};
}

namespace {
// The level and message of a run's end in the log.
std::pair<log::Level, const char*> endLine(RunStatus status)
{
    switch (status) {
    case RunStatus::Succeeded:
        return {log::Level::Info, "run succeeded"};
    case RunStatus::Cancelled:
        return {log::Level::Info, "run cancelled"};
    case RunStatus::TimedOut:
        return {log::Level::Warning, "run timed out"};
    case RunStatus::Interrupted:
        return {log::Level::Warning, "run interrupted"};
    default:
        return {log::Level::Warning, "run failed"};
    }
}
} // namespace

// `written` is called once the store holds the end: during this call, or later from the rewriter
// or flushEnds. The result is false when the end is only queued. By then the observers have been
// told and the waiting caller has its answer all the same.
bool Runner::endJobRun(const JobRun& run, RunStatus status, std::optional<int> exitCode, const std::string& output,
                       std::size_t dropped, const std::string& what, std::function<void()> written)
{
    const std::int64_t runId = run.runId;
    RunRecord record;
    record.id = runId;
    record.jobId = run.id;
    record.startedMs = run.startedMs;
    record.endedMs = nowMs();
    record.exitCode = exitCode;
    record.status = status;
    record.output = output;
    record.droppedBytes = static_cast<std::int64_t>(dropped);
    record.trigger = run.trigger;
    const auto [level, message] = endLine(status);
    log::write(level, message,
               {{"job", run.id},
                {"run", runId},
                {"name", Job(*run.job).name()},
                {"how", what},
                {"exit", exitCode ? std::to_string(*exitCode) : std::string("-")},
                {"ms", record.endedMs - record.startedMs}});
    RunAnswer r;
    r.runId = runId;
    r.exitCode = exitCode;
    // The note goes into the answer only; the record keeps the bare output, with the count in
    // droppedBytes.
    if (dropped) {
        r.output = "[";
        r.output += std::to_string(dropped);
        r.output += " bytes of earlier output dropped]\n";
    }
    r.output += output;
    if (status != RunStatus::Succeeded)
        r.status = fail(status == RunStatus::TimedOut ? kTimedOut : kCommandFailed,
                        "the run " + what + (output.empty() ? "" : ": " + tail(output)));
    // An end that could not be stored replaces the status set above, so even a run that succeeded
    // is answered with kInternalError.
    const bool stored = recordEnd(record, std::move(written));
    if (!stored)
        r.status = fail(kInternalError, "the run " + what +
                                            ", but its end could not be recorded yet; it is written again until "
                                            "the store takes it");
    for (RunObserver* o : observers_)
        o->runEnded(*run.job, record);
    // Comes after the observers, so isRunning still answers true for this job while they are being
    // told.
    runEnded(run.id);
    // Last, so a cancel answers once the end is recorded and the scheduler has been told.
    endLive(runId, status);
    // Given back before the promise is set, so a caller that starts the next run as soon as it has
    // its answer does not find this slot still taken.
    run.slot.reset();
    run.done->set_value(std::move(r));
    return stored;
}

// Turns a throwing store into false, so that recordEnd and writeEach can keep the end and try
// again.
bool Runner::writeEnd(const RunRecord& end)
{
    try {
        store_.finishRun(end.id, end.endedMs, end.exitCode, end.status, end.output, end.droppedBytes);
        return true;
    } catch (const std::exception& e) {
        log::error("the end of a run could not be recorded", {{"run", end.id}, {"error", e.what()}});
        return false;
    }
}

bool Runner::recordEnd(const RunRecord& end, std::function<void()> written)
{
    if (writeEnd(end)) {
        if (written)
            written();
        return true;
    }
    // Kept here and written again until the store takes it (a database outage, a full disk): the row stays
    // "running" meanwhile, so a job that may not overlap itself does not fire, and is never marked
    // interrupted for an end that was only late.
    bool startRewriter = false;
    {
        // The end is queued and rewriting_ is tested under one lock, the same under which
        // rewriteEnds finds the list empty and clears the flag. An end is therefore not left
        // without a rewriter, and two rewriters do not run side by side.
        MutexLock g(mutex_);
        unwritten_.push_back(Unwritten{end, std::move(written)});
        startRewriter = !rewriting_;
        rewriting_ = true;
    }
    // An empty slot, so the rewriter is not counted as a run and stop() does not wait for it among
    // the runs.
    if (startRewriter)
        startThread(Slot(nullptr), [this] { rewriteEnds(); });
    return false;
}

// Waits before each round, the first included, since the store has only just refused. The thread
// leaves when nothing is queued or the runner closes; what it could not write by then stays in
// unwritten_ for flushEnds.
void Runner::rewriteEnds()
{
    MutexLock lock(mutex_);
    while (!unwritten_.empty() && !closing_) {
        waitFor(rewrite_, mutex_, kRewriteEvery, [&]() REQUIRES(mutex_) { return closing_; });
        std::list<Unwritten> batch;
        // Taken out as a whole so that the slow store calls run without mutex_; ends that fail
        // meanwhile gather in the emptied list.
        batch.swap(unwritten_);
        lock.unlock();
        writeEach(batch);
        lock.lock();
        // What is still unwritten goes back in front of the newer ends, so the oldest are tried
        // first.
        unwritten_.splice(unwritten_.begin(), batch);
    }
    rewriting_ = false;
}

// Removes the ends the store takes and leaves the others in their order. Called without mutex_,
// because it writes to the store and runs the `written` callbacks.
void Runner::writeEach(std::list<Unwritten>& ends)
{
    for (auto it = ends.begin(); it != ends.end();) {
        if (!writeEnd(it->end)) {
            ++it;
            continue;
        }
        log::info("the end of a run was recorded late", {{"run", it->end.id}});
        if (it->written)
            it->written();
        it = ends.erase(it);
    }
}

// Tries at least once, then every kRewriteEvery until the list is empty or kLastRewrite has
// passed. An end still left after that is only logged.
void Runner::flushEnds()
{
    std::list<Unwritten> left;
    {
        MutexLock g(mutex_);
        left.swap(unwritten_);
    }
    // The server stops: the store gets a last while to take them.
    for (auto until = std::chrono::steady_clock::now() + kLastRewrite; !left.empty();) {
        writeEach(left);
        if (left.empty() || std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(kRewriteEvery);
    }
    for (const auto& u : left)
        log::error("the end of a run is lost: the store did not take it before the server stopped",
                   {{"run", u.end.id}, {"status", toString(u.end.status)}});
}

// The counterpart of endJobRun for a run that outlives the server. No end is written, no observer
// is told and the handle is not asked to forget, because the row must stay running and the engine
// must keep the output for resumeRuns.
void Runner::leaveRunning(const JobRun& run)
{
    runEnded(run.id);
    endLive(run.runId, RunStatus::Running);
    run.slot.reset();
    run.done->set_value(refused(kNotAvailable, "the server stopped while the run went on; it is taken up again "
                                               "when the server starts"));
}

// runAs is left unset, which engines read as the server's own user; the job's ACCOUNT travels as
// text in `account`.
RunSpec Runner::jobSpec(const Job& job, std::int64_t runId, const Agent& agent,
                        std::optional<std::chrono::milliseconds> timeLimit) const
{
    RunSpec order;
    order.runId = runId;
    order.command = job.command();
    order.workDir = job.startIn();
    order.timeLimit = timeLimit;
    order.name = job.name();
    order.target = agent.target;
    order.detached = job.detached();
    order.account = job.account();
    // Two checks in one: the text could be read, and it names a limit. If either fails,
    // initTimeout stays unset.
    if (auto init = rules::parseTimeout(job.initTimeout()); init && *init)
        order.initTimeout = *init;
    return order;
}

// `skip` is the number of output bytes the row already holds, and `here` chooses the caller's
// thread over a worker. Of `live` only the descriptor is copied; the map's entry keeps it open
// until endLive, which comes after follow() has returned.
void Runner::followJobRun(Slot slot, std::shared_ptr<JobRun> run, std::shared_ptr<RunHandle> handle, const Live& live,
                          std::int64_t skip, bool here)
{
    FollowHooks hooks;
    hooks.cancelFd = live.stopFd;
    hooks.serverStopFd = cancelFd_;
    hooks.output = [feed = std::make_shared<OutputFeed>(store_, run->runId), live = liveOutput_.open(run->runId, skip),
                    skip = std::make_shared<std::int64_t>(skip)](std::string_view chunk) {
        // A run taken up again is read from its start; what the row has already is not added twice.
        if (*skip > 0) {
            // With skip at 1000 and chunks of 600 bytes, the first chunk is dropped whole and
            // leaves 400; the second loses 400 bytes and passes on 200.
            auto n = std::min<std::size_t>(static_cast<std::size_t>(*skip), chunk.size());
            chunk.remove_prefix(n);
            *skip -= static_cast<std::int64_t>(n);
        }
        live->append(chunk);
        (*feed)(chunk);
    };
    // Kept in the run rather than given to the thread, so that endJobRun and leaveRunning can
    // return it before they answer. That is why an empty Slot is passed on below.
    run->slot = std::make_shared<Slot>(std::move(slot));
    auto body = [this, run, handle, hooks] {
        // The followers here hear of the end once it is recorded, however the body ends.
        LiveClose closing{liveOutput_, run->runId};
        RunOutcome o = handle->follow(hooks);
        if (o.leftRunning)
            return leaveRunning(*run);
        // forget() goes along as `written`, so the engine lets go of its copy only once the store
        // has the end. The lambda also keeps the handle alive until then, even if the write
        // succeeds much later.
        endJobRun(*run, o.status, o.exitCode, o.output, static_cast<std::size_t>(o.dropped), o.what,
                  [handle] { handle->forget(); });
    };
    if (here)
        inPlace(Slot(nullptr), body);
    else
        startThread(Slot(nullptr), std::move(body));
}

// Runs the body on the caller's thread and logs what it throws instead of passing it on. The slot
// is held until the body is done.
void Runner::inPlace(Slot slot, const std::function<void()>& body)
{
    Slot mine = std::move(slot);
    try {
        body();
    } catch (const std::exception& e) {
        log::error("background run failed", {{"error", e.what()}});
    }
}

// Takes up the runs an earlier server left to their engines and returns how many are followed
// again; those that cannot be are ended as Interrupted and not counted.
int Runner::resumeRuns()
{
    int resumed = 0;
    for (const ExternalRun& r : store_.resumableRuns()) {
        std::shared_ptr<const Properties> props = store_.jobProperties(r.jobId);
        if (!props)
            continue; // the job is gone, and its runs with it
        auto run = std::make_shared<JobRun>();
        run->id = r.jobId;
        run->runId = r.runId;
        run->startedMs = r.startedMs;
        run->job = props;
        const Job job(*props);
        auto agent = engines_.parseAgent(job.agent());
        auto timeout = rules::parseTimeout(job.timeout());
        // The job may have changed since the run began. An AGENT that cannot be read falls back to
        // the engine named in the row, without a target, and an unreadable timeout to no limit.
        RunSpec order = jobSpec(job, r.runId, agent ? *agent : Agent{r.engine, ""}, timeout ? *timeout : std::nullopt);
        // Looked up by the row's engine, not the job's present AGENT, because only the engine that
        // started the run knows its external id.
        RunEngine* engine = engines_.find(r.engine);
        Result<std::unique_ptr<RunHandle>> handle =
            engine ? engine->resume(order, r.externalId)
                   : Result<std::unique_ptr<RunHandle>>(
                         fail(kNotAvailable, "this server has no engine \"" + r.engine + "\""));
        // Taken even when all slots are in use, since the run already exists outside; only a
        // stopping server refuses.
        auto slot = beginBackground(true);
        // Counted and made live before the check below, because endJobRun undoes both on the
        // failure path too.
        runStarted(r.jobId);
        auto live = addLive(r.runId, false);
        if (!handle || !slot) {
            const std::string why = !handle ? handle.error().message : slot.error().message;
            log::error("a run left to its engine cannot be followed again",
                       {{"run", r.runId}, {"engine", r.engine}, {"id", r.externalId}, {"error", why}});
            endJobRun(*run, RunStatus::Interrupted, std::nullopt,
                      r.engine + " job " + r.externalId + " could not be followed again: " + why, 0,
                      "could not be followed again");
            continue;
        }
        log::info("following a run left to its engine again",
                  {{"run", r.runId}, {"engine", r.engine}, {"id", r.externalId}});
        followJobRun(std::move(*slot), run, std::shared_ptr<RunHandle>(std::move(*handle)), *live, r.storedBytes);
        ++resumed;
    }
    return resumed;
}

// Passes no account, so the command runs as the --run-as user or whatever resolveRunAs falls back
// to. runId stays 0, as no row exists yet.
Result<std::unique_ptr<RunHandle>> Runner::startCommand(const std::string& command, const std::string& startDir,
                                                        std::optional<std::chrono::milliseconds> limit)
{
    auto user = resolveRunAs({}, limits_.runAs, limits_.allowRootJobs);
    if (!user)
        return user.error();
    RunSpec order;
    order.command = command;
    order.workDir = startDir;
    order.runAs = *user;
    order.timeLimit = limit;
    order.name = "command";
    return engines_.byDefault().start(order);
}

// A command that is waited for gets no row and no cancel descriptor: its time limit or the
// server's stop cuts it short. With `async` the time limit is not passed on.
RunAnswer Runner::runCommand(const std::string& command, const std::string& startDir, bool async, int timeoutSeconds)
{
    if (command.empty())
        return refused(kInvalidValue, "the command is empty");
    if (!startDir.empty()) {
        struct stat st {};
        if (::stat(startDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return refused(kCommandFailed, "start folder \"" + startDir + "\" does not exist or is not a folder");
    }
    if (async)
        return runCommandAsync(command, startDir);
    // waiting_ is shared with runScript, so commands and scripts that callers wait for count
    // against one limit.
    WaitSlot slot(waiting_, limits_.maxWaitingCommands);
    if (!slot.ok)
        return refused(kServerBusy, "too many commands running at once; try again later");
    if (stopping_)
        return refused(kCommandFailed, "the server is stopping");
    std::optional<std::chrono::milliseconds> limit;
    // Widened before the multiplication: 3000000 s is 3000000000 ms, more than a 32-bit int holds.
    // Zero or a negative number means no limit.
    if (timeoutSeconds > 0)
        limit = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds) * 1000);
    auto handle = startCommand(command, startDir, limit);
    if (!handle)
        return refused(handle.error());
    FollowHooks hooks;
    hooks.serverStopFd = cancelFd_;
    RunOutcome o = (*handle)->follow(hooks);
    RunAnswer a;
    a.exitCode = o.exitCode;
    a.output = withDropNote(o);
    if (o.status == RunStatus::TimedOut)
        a.status =
            fail(kTimedOut, "the command timed out after " + std::to_string(timeoutSeconds) + " s and was stopped" +
                                (a.output.empty() ? "" : "; output so far: " + tail(a.output)));
    else if (o.status == RunStatus::Interrupted)
        a.status = fail(kCommandFailed, "the command was stopped: the server is stopping");
    else if (o.status != RunStatus::Succeeded)
        a.status = fail(kCommandFailed,
                        "the command failed with " + o.detail + (a.output.empty() ? "" : ": " + tail(a.output)));
    return a;
}

// The slot is taken before the command starts, so a full or stopping server refuses without having
// run anything.
RunAnswer Runner::runCommandAsync(const std::string& command, const std::string& startDir)
{
    auto slot = beginBackground();
    if (!slot)
        return refused(slot.error());
    auto handle = startCommand(command, startDir, std::nullopt);
    if (!handle)
        return refused(handle.error());
    // Recorded once it runs: a command that cannot start has no run, only its error.
    std::int64_t runId = store_.startCommandRun(command, nowMs());
    auto live = addLive(runId, false);
    std::shared_ptr<RunHandle> shared = std::move(*handle);
    startThread(std::move(*slot), [this, shared, runId, hooks = liveHooks(runId, *live)] {
        LiveClose closing{liveOutput_, runId};
        RunOutcome o = shared->follow(hooks);
        // A failed write is only logged, without the rewriting that job runs get. It is caught
        // here so that endLive below still runs and a waiting cancel is answered.
        try {
            store_.finishRun(runId, nowMs(), o.exitCode, o.status, o.output, static_cast<std::int64_t>(o.dropped));
        } catch (const std::exception& e) {
            log::error("the end of a command's run could not be recorded", {{"run", runId}, {"error", e.what()}});
        }
        endLive(runId, o.status);
    });
    RunAnswer a;
    a.runId = runId;
    return a;
}

// Runs the script on the caller's thread, with scriptTimeLimit as its bound, and keeps no row of
// it. What it printed before an error is still in the answer.
RunAnswer Runner::runScript(const std::string& script)
{
    WaitSlot slot(waiting_, limits_.maxWaitingCommands);
    if (!slot.ok)
        return refused(kServerBusy, "too many scripts running at once; try again later");
    quor::Limits l;
    l.timeLimit = limits_.scriptTimeLimit;
    auto res = quor::run(script, l);
    RunAnswer a;
    a.output = res.output;
    if (!res.ok)
        a.status = fail(res.timedOut ? kTimedOut : kCommandFailed, withLine(res.line, res.error));
    return a;
}

} // namespace zarnexd
