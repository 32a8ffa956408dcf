#include "server/Server.h"

#include "server/core/Log.h"
#include "server/core/Time.h"
#include "server/run/local/LocalEngine.h"
#include "server/run/local/Process.h"
#include "server/run/slurm/SlurmEngine.h"
#include "server/run/ssh/SshEngine.h"

namespace zarnexd {
Server::Opened Server::open(const ServerConfig& config)
{
    Opened o;
    o.store = openStore(config.store);
    if (int n = o.store->useSecretBox(config.secretBox))
        log::info("job passwords kept in clear are sealed now", {{"passwords", n}});
    o.runTag = config.runTag.empty() ? o.store->instanceTag() : config.runTag;
    // A data folder's user file from before users lived in the store moves into it, once.
    if (!config.usersFile.empty())
        Users::moveFile(config.usersFile, o.store->userTable());
    o.recovered.processesEnded = killTagged(o.runTag);
    o.recovered.runsInterrupted = o.store->markRunningInterrupted(nowMs());
    return o;
}

// The run engines, one line each: an empty AGENT runs on this machine, AGENT = NAME[:TARGET] on the
// engine of that name.
Engines Server::engines(const ServerConfig& config, const std::string& runTag)
{
    Engines e;
    e.addDefault(std::make_unique<LocalEngine>(runTag, SupervisorPool::Settings{config.runner.supervisorPool}));
    e.add(std::make_unique<SlurmEngine>(config.slurm));
    e.add(std::make_unique<SshEngine>(config.ssh));
    return e;
}

Server::Server(const ServerConfig& config)
    : notifier_(config.smtp), opened_(open(config)), store_(*opened_.store),
      hooks_(store_, config.webhooks, &metrics_.registry()), deadlines_(store_, config.clock),
      jobMetrics_(config.jobMetrics), users_(store_.userTable()),
      sessions_(config.sessionIdle, store_.sessionTable()),
      tokens_(store_), engines_(engines(config, opened_.runTag)),
      runner_(store_, engines_, config.runner, &notifier_), scheduling_(store_, runner_, config.clock, &metrics_),
      flows_(store_, runner_), api_(store_, users_, sessions_, throttle_, tokens_, runner_, scheduling_, metrics_, config.metricsAllow)
{
    // Who hears of every run's start and end, besides the mail: the scheduler (retries, DISABLE_ON_ERROR)
    // and the metrics.
    runner_.addObserver(scheduling_);
    runner_.addObserver(metrics_);
    // The web hooks hear the same starts and ends as the mail.
    hooks_.start();
    runner_.addObserver(hooks_);
    // The deadlines' events (late, overran, missed) go the same two ways.
    deadlines_.addListener([this](const Properties& job, JobId id, const std::string& event, const std::string& what,
                                  const std::string& extra) {
        notifier_.jobEvent(job, id, event, what);
        hooks_.jobEvent(job, id, event, what, extra);
    });
    runner_.addObserver(deadlines_);
    // The per-job series: what the store holds of each job's last runs, then every run's end.
    runner_.addObserver(jobMetrics_);
    metrics_.addSource([this] { return jobMetrics_.render(); });
    if (jobMetrics_.enabled())
        seeding_ = std::thread([this] {
            try {
                jobMetrics_.seed(store_);
            } catch (const std::exception& e) {
                log::error("the per-job metrics could not read the jobs' last runs: " + std::string(e.what()));
            }
        });
    // One-time jobs with DELETE_RULE = Y go once their run ended well.
    runner_.addObserver(deleteRule_);
    // Flows: a run's end releases the jobs that follow it; the API checks RUN_AFTER against the graph.
    runner_.addObserver(flows_);
    api_.setFlows(flows_);
    flows_.onJobChanged([this](JobId id) { scheduling_.jobChanged(id); });
    // Once every observer is there to be told of their end.
    opened_.recovered.runsResumed = runner_.resumeRuns();
}

Server::~Server()
{
    stop();
    if (seeding_.joinable())
        seeding_.join();
}

void Server::startScheduler()
{
    scheduling_.start();
    deadlines_.start();
    fileWatch_.start();
    flows_.start();
}

void Server::interrupt()
{
    scheduling_.stop();
    deadlines_.stop();
    fileWatch_.stop();
    flows_.stop();
    runner_.interrupt();
}

void Server::stop()
{
    interrupt();
    runner_.stop();
    store_.markRunningInterrupted(nowMs());
}

} // namespace zarnexd
