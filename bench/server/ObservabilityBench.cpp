// zarnexd_observability_bench 2>/dev/null: what the request log line and the metrics cost a request. An
// authenticated property read through Api::handle (no network), with the log at warning (no request line:
// the baseline) and at info (the request line, written to standard error by the log's own thread), on 1 and
// 8 threads; and one HTTP metrics update alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "server/core/Log.h"
#include "server/Server.h"

using namespace zarnexd;

namespace {
struct World {
    std::string dir;
    std::unique_ptr<Server> server;
    std::string auth, target;
    World()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zarnexd-obs-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        ServerConfig c;
        c.store = dir + "/jobs.db";
        c.usersFile = dir + "/users";
        c.runTag = "observability-bench";
        c.runner.allowRootJobs = true;
        server = std::make_unique<Server>(c);
        auth = "Bearer " + *server->sessions().open("ann", Role::Operator);
        JobId id = server->store().createJob({{"NAME", "bench"}, {"COMMAND", "true"}});
        target = "/api/v1/jobs/" + std::to_string(id) + "/properties/COMMAND";
    }
    ~World()
    {
        server.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

World& world()
{
    static World w;
    return w;
}

void PropertyRead(benchmark::State& state, log::Level level)
{
    World& w = world();
    if (state.thread_index() == 0)
        log::configure(log::Format::Text, level);
    HttpRequest req{"GET", w.target, {}, w.auth, "127.0.0.1"};
    for (auto _ : state)
        benchmark::DoNotOptimize(w.server->api().handle(req));
}

void BM_PropertyReadWithoutRequestLog(benchmark::State& state)
{
    PropertyRead(state, log::Level::Warning);
}
void BM_PropertyReadWithRequestLog(benchmark::State& state)
{
    PropertyRead(state, log::Level::Info);
}
BENCHMARK(BM_PropertyReadWithoutRequestLog)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PropertyReadWithRequestLog)->Threads(1)->Threads(8)->UseRealTime();

void BM_HttpMetricsUpdate(benchmark::State& state)
{
    static Metrics metrics;
    for (auto _ : state)
        metrics.httpRequest("GET", "/api/v1/jobs/{id}/properties/{name}", 200, 0.0004);
}
BENCHMARK(BM_HttpMetricsUpdate)->Threads(1)->Threads(8)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
