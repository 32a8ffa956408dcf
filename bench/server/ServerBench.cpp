// zarnexd_bench [seconds]: requests per second of an authenticated property read on zarnexd with 64 client
// threads while 8 shell commands wait (sleep 5), against an httplib hello endpoint in this same process
// with the same pool, the same clients and TCP_NODELAY. Prints both rates, their ratio and latencies.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/http/HttpServer.h"
#include "server/run/local/Process.h"
#include "server/Server.h"
#include "server/core/Log.h"

using namespace zarnexd;
using Clock = std::chrono::steady_clock;

namespace {
// Drives both sides of the comparison with one load generator, hammer, so both servers get the
// same client code and thread count. main runs the reference server first and stops it before the
// measured one is built, so the two do not compete for the processor. The second block then keeps
// its server for the job list timing. Results are stored in variables outside the blocks, because
// printing comes after both servers are gone and the scratch folder is removed. Each server
// listens on a thread of its own and is stopped before that thread is joined.
constexpr int kClients = 64;
constexpr int kSlowCommands = 8;

struct Figures {
    double rps = 0;
    double p50 = 0, p99 = 0, max = 0; // ms
    long errors = 0;
};

// Each client sends its next request only after the last one is answered, so latency bounds the
// rate: 64 clients at 2 ms a request reach at most 32,000 a second. Failed requests are timed and
// counted in the rate too, so the figures have to be read together with errors.
Figures hammer(int port, const std::string& path, const httplib::Headers& headers, std::chrono::milliseconds span)
{
    // One vector per thread, all made before the threads start, so every thread appends to its own
    // without a lock.
    std::vector<std::vector<double>> lat(kClients);
    std::atomic<long> errors{0};
    // Holds the clients back until all the threads exist; otherwise the first ones would run for a
    // while against an idle server.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            httplib::Client cli("127.0.0.1", port);
            cli.set_tcp_nodelay(true);
            cli.set_keep_alive(true);
            while (!go)
                std::this_thread::yield();
            auto end = Clock::now() + span;
            // The deadline is checked only between requests, so one begun just before it still
            // finishes and counts. That is why the rate divides by the measured time and not by
            // span.
            while (Clock::now() < end) {
                auto t0 = Clock::now();
                auto r = cli.Get(path, headers);
                auto t1 = Clock::now();
                if (!r || r->status != 200)
                    ++errors;
                lat[i].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
        });
    }
    auto start = Clock::now();
    go = true;
    for (auto& t : threads)
        t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& v : lat)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.errors = errors;
    if (all.empty())
        return f;
    f.rps = static_cast<double>(all.size()) / secs;
    f.p50 = all[all.size() / 2];
    // For 1,000 samples this is index 990, so nine samples are slower. The median above takes
    // index size / 2, the upper of the two middle values for an even count.
    f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    f.max = all.back();
    return f;
}

void print(const char* what, const Figures& f)
{
    std::printf("%-34s %9.0f req/s   p50 %6.2f ms   p99 %6.2f ms   max %7.2f ms   errors %ld\n", what, f.rps, f.p50,
                f.p99, f.max, f.errors);
}
} // namespace

int main(int argc, char** argv)
{
    int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    auto span = std::chrono::milliseconds(seconds * 1000);
    // A request line per request would bury the figures (and cost the server its writes): warnings only.
    zarnexd::log::configure(zarnexd::log::Format::Text, zarnexd::log::Level::Warning);

    // The reference: a bare endpoint on the same library and pool.
    Figures hello;
    {
        httplib::Server s;
        s.new_task_queue = [] { return new httplib::ThreadPool(64); };
        s.set_tcp_nodelay(true);
        s.set_keep_alive_max_count(100000);
        s.Get("/hello", [](const httplib::Request&, httplib::Response& r) { r.set_content("hello", "text/plain"); });
        int port = s.bind_to_any_port("127.0.0.1");
        std::thread t([&] { s.listen_after_bind(); });
        while (!s.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        hello = hammer(port, "/hello", {}, span);
        s.stop();
        t.join();
    }

    std::string dir = (std::filesystem::temp_directory_path() / "zarnexd-bench-XXXXXX").string();
    dir = ::mkdtemp(dir.data());
    Figures z;
    double listMs = 0;
    std::size_t listBytes = 0;
    {
        setSupervisorPath(ZARNEXD_SUPERVISE);
        ServerConfig config;
        config.store = dir + "/jobs.db";
        config.usersFile = dir + "/users";
        config.sessionIdle = std::chrono::seconds(3600);
        config.runTag = "bench";
        config.runner.allowRootJobs = true;
        Server zarnexd(config);
        Store& store = zarnexd.store();
        Sessions& sessions = zarnexd.sessions();
        Api& api = zarnexd.api();
        JobId id = store.createJob({{"NAME", "Nightly backup"}, {"FOLDER_NAME", "Nightly"}});
        ServerOptions opt;
        opt.port = 0;
        opt.maxPerAddress = 1024; // every client here comes from 127.0.0.1
        HttpServer server(api, opt);
        if (Status s = server.bind(); !s) {
            std::fprintf(stderr, "%s\n", s.error().message.c_str());
            return 1;
        }
        std::thread t([&] { server.run(); });
        std::string token = *sessions.open("bench", Role::Operator);
        httplib::Headers auth{{"Authorization", "Bearer " + token}};

        // Shell commands that hold a worker each for five seconds.
        std::vector<std::thread> slow;
        for (int i = 0; i < kSlowCommands; ++i) {
            slow.emplace_back([&] {
                httplib::Client cli("127.0.0.1", server.port());
                cli.set_read_timeout(30, 0);
                cli.Post("/api/v1/commands", auth, R"({"command":"sleep 5","timeout":30})", "application/json");
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        z = hammer(server.port(), "/api/v1/jobs/" + std::to_string(id) + "/properties/NAME", auth,
                   std::min(span, std::chrono::milliseconds(4500)));
        for (auto& s : slow)
            s.join();

        // The job list of a full server: 32,767 jobs in 300 folders, over HTTP, as the client asks for it.
        std::vector<std::map<std::string, std::string>> many;
        for (int i = 1; i < 32767; ++i)
            many.push_back({{"NAME", "Job " + std::to_string(i)},
                            {"FOLDER_NAME", "Folder " + std::to_string(i % 300)},
                            {"DISABLED", i % 7 ? "N" : "Y"},
                            {"COMMAND", "echo " + std::to_string(i)}});
        store.createJobs(many);
        httplib::Client cli("127.0.0.1", server.port());
        cli.set_tcp_nodelay(true);
        std::vector<double> ms;
        std::size_t bytes = 0;
        for (int i = 0; i < 5; ++i) {
            auto t0 = Clock::now();
            auto r = cli.Get("/api/v1/jobs?columns=DISABLED,FOLDER_NAME", auth);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (r)
                bytes = r->body.size();
        }
        std::sort(ms.begin(), ms.end());
        listMs = ms[ms.size() / 2];
        listBytes = bytes;
        server.stop();
        t.join();
    }
    std::filesystem::remove_all(dir);

    std::printf("%d client threads, keep-alive, TCP_NODELAY, %d s per side\n", kClients, seconds);
    print("httplib hello endpoint", hello);
    print("zarnexd GetJobProperty (8 sleeping)", z);
    std::printf("ratio: %.0f%% of the hello rate (goal >= 50%%), zarnexd p99 %.2f ms (goal < 5 ms)\n",
                hello.rps > 0 ? 100.0 * z.rps / hello.rps : 0.0, z.p99);
    std::printf("job list of 32,767 jobs (DISABLED,FOLDER_NAME): %.1f ms median of 5, %zu bytes\n", listMs, listBytes);
    return 0;
}
