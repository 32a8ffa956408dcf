// A job's run from its plan to its launch: Runner::startJob and its four steps.
#include <unistd.h>

#include <algorithm>
#include <future>

#include "protocol/Protocol.h"
#include "server/core/Job.h"
#include "server/core/Log.h"
#include "server/core/Time.h"
#include "server/quor/Quor.h"
#include "server/run/JobRules.h"
#include "server/run/RunText.h"
#include "server/run/Runner.h"

namespace zarnexd {
namespace {
using namespace protocol;
using runtext::refused;

} // namespace

// What a run is to be, read from its job before anything is recorded.
struct Runner::Plan {
    JobId id = 0;
    std::shared_ptr<const Properties> job;
    bool script = false;
    std::optional<std::chrono::milliseconds> timeout;
    RunEngine* engine = nullptr; // nullptr for a script
    RunSpec order;               // the engine's order, its runId set once the start is recorded
    std::optional<Error> noUser; // the run-as user cannot be taken on: the run is recorded as failed
    std::future<std::unique_ptr<PreparedRun>> prepared;
};

// The places a run takes among the waiting callers and the background runs.
struct Runner::Admission {
    std::unique_ptr<WaitSlot> waiter;
    Slot slot;
};

// The run as recorded: its row, and the mark of the write its start waits for.
struct Runner::Recorded {
    std::shared_ptr<JobRun> run;
    std::shared_ptr<Live> live;
    std::uint64_t startMark = 0;
};

RunAnswer Runner::startJob(JobId id, bool wait, RunTrigger trigger, const std::function<void()>& started,
                           const RecordStart& record)
{
    auto planned = plan(id);
    if (!planned)
        return refused(planned.error());
    auto admitted = admit(wait);
    if (!admitted)
        return refused(admitted.error());
    prepare(*planned);
    // A store that cannot record the start (disk full, database locked) throws here; the slot goes back,
    // and what the engine got ready is let go of.
    auto recorded = recordStart(*planned, trigger, record);
    if (!recorded)
        return {}; // not this run's to make
    if (started)
        started();
    return launch(*planned, std::move(*admitted), *recorded, wait);
}

RunAnswer Runner::runJobWithVariables(JobId id, const std::vector<std::pair<std::string, std::string>>& variables)
{
    auto planned = plan(id);
    if (!planned)
        return refused(planned.error());
    if (!planned->script) {
        // In single quotes the shell takes every byte as it is; a quote itself ends them, is escaped, and
        // starts them again.
        std::string prelude;
        for (const auto& [name, value] : variables) {
            std::string quoted = "'";
            for (char c : value)
                quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            prelude += name + "=" + quoted + "'; export " + name + "\n";
        }
        planned->order.command = prelude + planned->order.command;
    }
    auto admitted = admit(false);
    if (!admitted)
        return refused(admitted.error());
    prepare(*planned);
    auto recorded = recordStart(*planned, RunTrigger::Manual, {});
    if (!recorded)
        return {};
    return launch(*planned, std::move(*admitted), *recorded, false);
}

Result<Runner::Plan> Runner::plan(JobId id) const
{
    Plan p;
    p.id = id;
    p.job = store_.jobProperties(id);
    if (!p.job)
        return fail(kNoSuchJob, "no job with id " + std::to_string(id));
    const Job job(*p.job);
    p.script = job.isScript();
    if (!p.script && !job.isProgram())
        return fail(kNotAvailable,
                    "job type \"" + job.type() + "\" cannot be run by this server (P: program, S: script)");
    auto timeout = rules::parseTimeout(job.timeout());
    if (!timeout)
        return fail(kInvalidValue, "TIMEOUT \"" + job.timeout() + "\" is not a whole number of seconds");
    p.timeout = *timeout;
    if (p.script)
        return p;
    if (job.command().empty())
        return fail(kCommandFailed, "the job has no COMMAND");
    auto agent = agentOf(job);
    if (!agent)
        return agent.error();
    p.engine = engines_.find(agent->engine);
    p.order = jobSpec(job, 0, *agent, p.timeout);
    // On another host, ACCOUNT names a user there: it need not exist here.
    if (!job.host().empty())
        return p;
    auto user = jobUser(job);
    if (user)
        p.order.runAs = *user;
    else
        p.noUser = user.error();
    return p;
}

// Where the job runs: HOST (and BACKUP_HOST) over SSH, else its AGENT.
Result<Agent> Runner::agentOf(const Job& job) const
{
    if (job.host().empty())
        return engines_.parseAgent(job.agent());
    if (!job.agent().empty())
        return fail(kInvalidValue, "HOST \"" + job.host() + "\" and AGENT \"" + job.agent() +
                                       "\" name two places to run; set one of them");
    std::string target = job.host();
    if (!job.backupHost().empty())
        target += "," + job.backupHost();
    return engines_.parseAgent("ssh:" + target);
}

Result<RunAs> Runner::jobUser(const Job& job) const
{
    const std::string& account = job.account();
    if (maySwitchUsers() && !account.empty() && account != limits_.runAs &&
        std::find(limits_.jobAccounts.begin(), limits_.jobAccounts.end(), account) == limits_.jobAccounts.end()) {
        std::string allowed;
        for (const auto& a : limits_.jobAccounts)
            allowed += (allowed.empty() ? "" : ", ") + a;
        return fail(kCommandFailed, "ACCOUNT \"" + account +
                                        "\" is not an account this server runs jobs as (the job accounts it may "
                                        "take on: " +
                                        (allowed.empty() ? std::string("none") : allowed) + ")");
    }
    return resolveRunAs(account, limits_.runAs, limits_.allowRootJobs);
}

Result<Runner::Admission> Runner::admit(bool wait)
{
    std::unique_ptr<WaitSlot> waiter;
    if (wait) {
        waiter = std::make_unique<WaitSlot>(waiting_, limits_.maxWaitingCommands);
        if (!waiter->ok)
            return fail(kServerBusy, "too many requests waiting for runs; try again later");
    }
    auto slot = beginBackground();
    if (!slot)
        return slot.error();
    return Admission{std::move(waiter), std::move(*slot)};
}

void Runner::prepare(Plan& plan)
{
    // The engine gets the run ready while its start is recorded; nothing of it runs before that is written.
    // Made ready here when the engine needs no wait for it (an idle supervisor at hand), else on a thread of
    // the runner: the supervisor's start (its spawn waits for its exec) and the write go on side by side.
    if (!plan.engine || plan.noUser)
        return;
    auto preparing = std::make_shared<std::promise<std::unique_ptr<PreparedRun>>>();
    plan.prepared = preparing->get_future();
    if (auto ready = plan.engine->prepareAtOnce(plan.order)) {
        preparing->set_value(std::move(ready));
        return;
    }
    startThread(Slot(nullptr), [engine = plan.engine, order = plan.order, preparing] {
        try {
            preparing->set_value(engine->prepare(order));
        } catch (...) {
            preparing->set_exception(std::current_exception());
        }
    });
}

std::optional<Runner::Recorded> Runner::recordStart(const Plan& plan, RunTrigger trigger, const RecordStart& record)
{
    Recorded r;
    r.run = std::make_shared<JobRun>();
    JobRun& run = *r.run;
    run.id = plan.id;
    run.startedMs = nowMs();
    // The start is written before anything runs, and durable before the run is acknowledged: its sync goes
    // on while the run starts (and a waiter's answer waits for the end's sync, which covers it).
    if (!record) {
        auto written = store_.startRunWritten(plan.id, run.startedMs, trigger);
        run.runId = written.runId;
        r.startMark = written.mark;
    } else if (auto recorded = record(run.startedMs)) {
        run.runId = *recorded;
    } else {
        return std::nullopt;
    }
    run.job = plan.job;
    run.trigger = trigger;
    runStarted(plan.id);
    r.live = addLive(run.runId, plan.script);
    RunRecord started;
    started.id = run.runId;
    started.jobId = plan.id;
    started.startedMs = run.startedMs;
    started.trigger = trigger;
    for (RunObserver* o : observers_)
        o->runRecorded(*plan.job, started);
    log::info("run started", {{"job", plan.id},
                              {"run", run.runId},
                              {"name", Job(*plan.job).name()},
                              {"trigger", toString(trigger)},
                              {"engine", plan.engine ? plan.engine->name() : std::string("script")}});
    return r;
}

RunAnswer Runner::launch(Plan& plan, Admission admission, const Recorded& recorded, bool wait)
{
    auto future = recorded.run->done->get_future();
    const std::int64_t runId = recorded.run->runId;
    if (plan.script) {
        launchScript(plan, std::move(admission), recorded, wait);
    } else {
        plan.order.runId = runId;
        auto handle = plan.noUser
                          ? Result<std::unique_ptr<RunHandle>>(*plan.noUser)
                          : plan.engine->launch(plan.prepared.valid() ? plan.prepared.get() : nullptr, plan.order);
        if (!handle) {
            const std::string why = handle.error().message;
            log::warning("a run could not start", {{"job", plan.id}, {"run", runId}, {"error", why}});
            endJobRun(*recorded.run, RunStatus::Failed, std::nullopt, why, 0, "could not start");
            return refused(kCommandFailed, why);
        }
        std::shared_ptr<RunHandle> h = std::move(*handle);
        if (std::string external = h->externalId(); !external.empty()) {
            try {
                store_.setRunEngine(runId, plan.engine->name(), external);
            } catch (const std::exception& e) {
                // Followed all the same while this server lives; a restart would not find it.
                log::error("the engine's id of a run could not be stored",
                           {{"run", runId}, {"engine", plan.engine->name()}, {"id", external}, {"error", e.what()}});
            }
        }
        recordHost(runId, *h);
        followJobRun(std::move(admission.slot), recorded.run, std::move(h), *recorded.live, 0, wait);
    }
    if (!wait)
        return answer(recorded);
    RunAnswer done = future.get();
    if (Status durable = startDurable(recorded.startMark); !durable && done.status)
        done.status = durable;
    return done;
}

void Runner::launchScript(const Plan& plan, Admission admission, const Recorded& recorded, bool wait)
{
    std::string text = Job(*plan.job).script();
    auto limit = plan.timeout.value_or(limits_.scriptTimeLimit);
    auto body = [this, text, limit, run = recorded.run] {
        quor::Limits l;
        l.timeLimit = limit;
        auto res = quor::run(text, l);
        std::string out = res.output;
        if (!res.ok) {
            if (!out.empty())
                out += '\n';
            out += runtext::withLine(res.line, res.error);
        }
        const RunStatus status = res.ok ? RunStatus::Succeeded : res.timedOut ? RunStatus::TimedOut : RunStatus::Failed;
        endJobRun(*run, status, std::nullopt, out, 0, res.ok ? "succeeded" : res.timedOut ? "timed out" : "failed");
    };
    // A caller that waits for the end runs the script itself: no thread to start and hand the end back.
    if (wait)
        inPlace(std::move(admission.slot), body);
    else
        startThread(std::move(admission.slot), std::move(body));
}

RunAnswer Runner::answer(const Recorded& recorded)
{
    RunAnswer a;
    a.runId = recorded.run->runId;
    if (Status durable = startDurable(recorded.startMark); !durable)
        a.status = durable;
    return a;
}

// The host a run went to, kept with the run (runs on this machine name none, and cost no write).
void Runner::recordHost(std::int64_t runId, const RunHandle& handle)
{
    const std::string host = handle.host();
    if (host.empty())
        return;
    try {
        store_.setRunHost(runId, host);
    } catch (const std::exception& e) {
        log::error("a run's host could not be stored", {{"run", runId}, {"host", host}, {"error", e.what()}});
    }
}

} // namespace zarnexd
