// The run history: a job's runs and the shell commands' runs as data, a run's output (followed while it
// grows), and cancelling a run.
#include <thread>

#include "protocol/Protocol.h"
#include "server/api/Api.h"
#include "server/api/LiveFollower.h"
#include "server/core/Job.h"
#include "server/core/Time.h"

namespace zarnexd {
namespace {
using namespace protocol;
using namespace api;
namespace f = protocol::field;

constexpr int kMaxPage = 500;
// How long a follower of a run of another server waits for more output in the store before it answers
// "nothing yet": the store has a run's output every 200 ms, so a line waits at most 300 ms in both.
constexpr std::chrono::milliseconds kFollowWait{100};

json runJson(const RunRecord& r)
{
    json j;
    j[key(f::kId)] = std::to_string(r.id);
    if (r.jobId) {
        j[key(f::kKind)] = "job";
        j[key(f::kJob)] = std::to_string(r.jobId);
    } else {
        j[key(f::kKind)] = "command";
        j[key(f::kCommand)] = r.command;
    }
    j[key(f::kTrigger)] = toString(r.trigger);
    j[key(f::kStatus)] = toString(r.status);
    j[key(f::kExitCode)] = r.exitCode ? json(*r.exitCode) : json(nullptr);
    j[key(f::kStarted)] = formatTime(r.startedMs);
    j[key(f::kStartedMs)] = r.startedMs;
    j[key(f::kEnded)] = r.endedMs ? formatTime(r.endedMs) : std::string();
    j[key(f::kEndedMs)] = r.endedMs;
    // A run in progress has lasted until now.
    j[key(f::kDurationMs)] = (r.endedMs ? r.endedMs : nowMs()) - r.startedMs;
    j[key(f::kOutputSize)] = r.droppedBytes + r.outputSize;
    j[key(f::kRunHost)] = r.host;
    return j;
}

Result<std::int64_t> runId(std::string_view text)
{
    auto id = parseId(text);
    if (!id)
        return fail(kNoSuchRun, "no run with id " + inQuotes(text));
    return *id;
}

Result<int> queryNumber(const Target& t, std::string_view name, int fallback, int max)
{
    auto it = t.query.find(key(name));
    if (it == t.query.end() || it->second.empty())
        return fallback;
    auto v = parseId(it->second);
    if (!v || *v > max)
        return fail(kBadRequest,
                    "the query " + std::string(name) + " must be a whole number from 1 to " + std::to_string(max));
    return static_cast<int>(*v);
}

Result<bool> queryFlag(const Target& t, std::string_view name)
{
    auto it = t.query.find(key(name));
    if (it == t.query.end() || it->second == "false" || it->second == "0")
        return false;
    if (it->second == "true" || it->second == "1" || it->second.empty())
        return true;
    return fail(kBadRequest, "the query " + std::string(name) + " must be true or false");
}

std::string droppedNote(std::int64_t bytes)
{
    // Built by appending: GCC 12 at -O3 warns (-Wrestrict) about "[" + std::to_string(...).
    std::string s = "[";
    s += std::to_string(bytes);
    s += " bytes of earlier output dropped]\n";
    return s;
}
} // namespace

HttpResponse Api::runPage(const Call& c, RunQuery query)
{
    auto limit = queryNumber(c.target, f::kLimitQuery, 50, kMaxPage);
    if (!limit)
        return failure(limit.error());
    if (auto it = c.target.query.find(key(f::kBeforeQuery)); it != c.target.query.end() && !it->second.empty()) {
        auto before = parseId(it->second);
        if (!before)
            return failure(kBadRequest, "the query before must be a run id");
        query.before = *before;
    }
    // One more than asked tells whether an older page exists.
    query.limit = *limit + 1;
    auto runs = store_.runs(query);
    // A caller without a role on the whole server sees only the runs of jobs in folders granted to them (a
    // page may then hold fewer than asked; `next` still leads on).
    const bool granted = !query.job && rank(c.session->role) < rank(Role::Viewer);
    Grants::Visible visible(granted ? grantsOf(*c.session) : std::vector<GrantRecord>());
    std::map<JobId, bool> jobs; // job -> the caller sees its runs
    auto shown = [&](const RunRecord& r) {
        if (!granted)
            return true;
        auto it = jobs.find(r.jobId);
        if (it == jobs.end()) {
            auto folder = r.jobId ? store_.property(r.jobId, std::string(prop::kFolderName)) : std::nullopt;
            it = jobs.emplace(r.jobId, folder && visible(*folder)).first;
        }
        return it->second;
    };
    json list = json::array();
    for (std::size_t i = 0; i < runs.size() && i < static_cast<std::size_t>(*limit); ++i)
        if (shown(runs[i]))
            list.push_back(runJson(runs[i]));
    json j;
    j[key(f::kRuns)] = std::move(list);
    if (runs.size() > static_cast<std::size_t>(*limit))
        j[key(f::kNext)] = std::to_string(runs[static_cast<std::size_t>(*limit) - 1].id);
    return ok(std::move(j));
}

HttpResponse Api::jobRuns(const Call& c)
{
    auto id = parseId(c.params.at(0));
    if (!id || !store_.exists(*id))
        return failure(kNoSuchJob, "no job with id " + inQuotes(c.params.at(0)));
    RunQuery q;
    q.job = *id;
    return runPage(c, q);
}

HttpResponse Api::listRuns(const Call& c)
{
    RunQuery q;
    auto it = c.target.query.find(key(f::kKindQuery));
    std::string kind = it == c.target.query.end() ? "job" : it->second;
    if (kind == "command")
        q.commands = true;
    else if (kind != "job")
        return failure(kBadRequest, "the query kind must be job or command");
    return runPage(c, q);
}

HttpResponse Api::getRun(const Call& c)
{
    auto id = runId(c.params.at(0));
    if (!id)
        return failure(id.error());
    auto r = store_.run(*id);
    if (!r)
        return failure(kNoSuchRun, "no run with id " + inQuotes(c.params[0]));
    json j;
    j[key(f::kRun)] = runJson(*r);
    return ok(std::move(j));
}

HttpResponse Api::runOutput(const Call& c)
{
    auto id = runId(c.params.at(0));
    if (!id)
        return failure(id.error());
    auto follow = queryFlag(c.target, f::kFollowQuery);
    if (!follow)
        return failure(follow.error());
    auto o = store_.runOutput(*id, 0);
    if (!o)
        return failure(kNoSuchRun, "no run with id " + inQuotes(c.params[0]));
    if (!*follow) {
        json j;
        j[key(f::kOutput)] = o->bytes;
        j[key(f::kDropped)] = o->droppedBytes;
        j[key(f::kStatus)] = toString(o->status);
        return ok(std::move(j));
    }
    if (o->status == RunStatus::Running)
        if (auto live = runner_.liveOutput().find(*id))
            return followLive(std::move(live), *o);
    // A run of another server: the output so far goes at once; then each call reads what has come since, until
    // the run has ended.
    struct Follow {
        Follow(Store& s, std::int64_t r, std::shared_ptr<std::atomic<int>> c) : store(s), run(r), count(std::move(c)) {}
        Store& store;
        std::int64_t run;
        std::shared_ptr<std::atomic<int>> count; // the followers, one less when this one goes
        std::int64_t at = 0;
        bool ended = false;
        ~Follow() { --*count; }
    };
    if (++*followers_ > kMaxFollowers) {
        --*followers_;
        return failure(kServerBusy, "too many runs are being followed at once (" + std::to_string(kMaxFollowers) +
                                        "); try again later");
    }
    auto state = std::make_shared<Follow>(store_, *id, followers_);
    auto take = [state](const RunOutput& out) {
        std::string chunk;
        if (out.droppedBytes > state->at) {
            chunk = droppedNote(out.droppedBytes - state->at);
            state->at = out.droppedBytes;
        }
        chunk += out.bytes;
        state->at += static_cast<std::int64_t>(out.bytes.size());
        // The end and the last of the output are written together, so this read holds all of it.
        state->ended = out.status != RunStatus::Running;
        return chunk;
    };
    HttpResponse r;
    r.contentType = "text/plain; charset=utf-8";
    r.body = take(*o);
    r.next = [state, take]() -> std::optional<std::string> {
        if (state->ended)
            return std::nullopt;
        auto out = state->store.runOutput(state->run, state->at);
        if (!out)
            return std::nullopt; // the run was removed with its job
        std::string chunk = take(*out);
        if (chunk.empty() && !state->ended)
            std::this_thread::sleep_for(kFollowWait);
        return chunk;
    };
    return r;
}

// A run in progress here: what the store has goes first, then the runner's live output from there on (the
// store is written after the live output, so it never holds more), pushed as it comes.
HttpResponse Api::followLive(std::shared_ptr<LiveRun> live, const RunOutput& stored)
{
    if (++*liveFollowers_ > kMaxLiveFollowers) {
        --*liveFollowers_;
        return failure(kServerBusy, "too many runs are being followed at once (" + std::to_string(kMaxLiveFollowers) +
                                        "); try again later");
    }
    HttpResponse r;
    r.contentType = "text/plain; charset=utf-8";
    if (stored.droppedBytes > 0)
        r.body = droppedNote(stored.droppedBytes);
    r.body += stored.bytes;
    const std::int64_t at = stored.droppedBytes + static_cast<std::int64_t>(stored.bytes.size());
    r.push =
        std::make_shared<LiveFollower>(std::move(live), at, liveFollowers_, r.body.empty() || r.body.back() == '\n');
    return r;
}

HttpResponse Api::cancelRun(const Call& c)
{
    auto id = runId(c.params.at(0));
    if (!id)
        return failure(id.error());
    if (Status s = runner_.cancel(*id); !s)
        return failure(s.error());
    auto r = store_.run(*id);
    json j;
    if (r)
        j[key(f::kRun)] = runJson(*r);
    return ok(std::move(j));
}

} // namespace zarnexd
