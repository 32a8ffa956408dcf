// zarnexd_store_bench [jobs] [api|store]: jobs created per second by 16 clients through the API (every create
// answered only once it is on the disk), against one SQLite transaction inserting the same rows, and against
// the disk's own bound: 16 clients that each wait for a sync cannot pass 16 / (fdatasync latency). With
// "api" (or "store"), only the creates through the API (or the store) are made (for a profiler, or runs in
// turns with another build).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "server/store/sqlite/SqliteStore.h"

using namespace zarnexd;

namespace {
constexpr int kClients = 16;

std::string definition(int i)
{
    return "NAME = job " + std::to_string(i) + "\nCOMMAND = echo " + std::to_string(i) +
           "\nFOLDER_NAME = bench\nSCHEDULE_TYPE = D\nSTART_TIME = 03:00\n";
}

// `cpuEach`, when given, gets the process's CPU time per create over the creates (every thread, us).
double throughApi(int jobs, double* cpuEach = nullptr)
{
    bench::Scratch dir;
    Server server(bench::config(dir));
    std::string auth = "Bearer " + *server.sessions().open("bench", Role::Operator);
    std::atomic<int> next{0}, failed{0};
    const double cpu0 = bench::cpuSeconds();
    auto t0 = bench::Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&] {
            for (int i; (i = next++) < jobs;) {
                std::string body = R"({"definition":)" + nlohmann::json(definition(i)).dump() + "}";
                auto r = server.api().handle({"POST", "/api/v1/jobs", body, auth, "127.0.0.1"});
                if (r.status != 200)
                    ++failed;
            }
        });
    for (auto& t : clients)
        t.join();
    double rate = jobs / bench::secondsSince(t0);
    if (cpuEach)
        *cpuEach = (bench::cpuSeconds() - cpu0) * 1e6 / jobs;
    if (failed)
        std::printf("%d creates failed\n", failed.load());
    return rate;
}

double throughStore(int jobs, double* cpuEach)
{
    bench::Scratch dir;
    SqliteStore store(dir.file("jobs.db"));
    std::atomic<int> next{0};
    const double cpu0 = bench::cpuSeconds();
    auto t0 = bench::Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&] {
            for (int i; (i = next++) < jobs;)
                store.createJob({{"NAME", bench::numbered("job ", i)}, {"COMMAND", "echo"}, {"FOLDER_NAME", "bench"}});
        });
    for (auto& t : clients)
        t.join();
    double rate = jobs / bench::secondsSince(t0);
    *cpuEach = (bench::cpuSeconds() - cpu0) * 1e6 / jobs;
    return rate;
}

// The median latency of fdatasync after appending a 4 KiB page to a file in the scratch folder, as a grouped
// commit appends to the write-ahead log (seconds).
double syncLatency()
{
    bench::Scratch dir;
    int fd = ::open(dir.file("probe").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    std::string page(4096, 'x');
    std::vector<double> took;
    for (int i = 0; i < 400; ++i) {
        if (::write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size()))
            break;
        auto t0 = bench::Clock::now();
        ::fdatasync(fd);
        took.push_back(bench::secondsSince(t0));
    }
    ::close(fd);
    if (took.empty())
        return 0;
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
}

double oneTransaction(int jobs)
{
    bench::Scratch dir;
    SqliteStore store(dir.file("jobs.db"));
    std::vector<Properties> rows;
    for (int i = 0; i < jobs; ++i)
        rows.push_back({{"NAME", bench::numbered("job ", i)}, {"COMMAND", "echo"}, {"FOLDER_NAME", "bench"}});
    auto t0 = bench::Clock::now();
    store.createJobs(rows);
    return jobs / bench::secondsSince(t0);
}
} // namespace

int main(int argc, char** argv)
{
    int jobs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50000;
    if (argc > 2 && std::string(argv[2]) == "store") {
        double cpu = 0;
        const double rate = throughStore(jobs, &cpu);
        std::printf("creates through the store: %.0f /s, %.1f us of CPU each (every thread)\n", rate, cpu);
        return 0;
    }
    if (argc > 2 && std::string(argv[2]) == "api") {
        double cpu = 0;
        const double rate = throughApi(jobs, &cpu);
        std::printf("creates through the API: %.0f /s, %.1f us of CPU each (every thread)\n", rate, cpu);
        return 0;
    }
    double bare = oneTransaction(jobs);
    std::printf("creating %d jobs, %d clients (goal: >= 20,000/s through the API)\n", jobs, kClients);
    double apiCpu = 0, storeCpu = 0;
    double api = throughApi(jobs, &apiCpu);
    bench::print("create through the API (jobs/s)", api, "one SQLite transaction, same rows", bare, "/s");
    double store = throughStore(jobs, &storeCpu);
    bench::print("create through the store (jobs/s)", store, "one SQLite transaction, same rows", bare, "/s");
    bench::print("CPU per create through the API", apiCpu, "the same through the store", storeCpu, "us");
    double sync = syncLatency();
    double bound = sync > 0 ? kClients / sync : 0;
    std::printf("fdatasync of an appended page here: median %.0f us\n", sync * 1e6);
    bench::print("create through the API (jobs/s)", api, "16 / fdatasync latency", bound, "/s");
    bench::print("create through the store (jobs/s)", store, "16 / fdatasync latency", bound, "/s");
    return 0;
}
