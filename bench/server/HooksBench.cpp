// zarnexd_hooks_bench [runs]: runs of a `true` job per second through the API (16 clients, each waiting for its
// run's end) with a web hook on the job (two deliveries a run: its start and its end) against the same job
// without one, on two servers side by side, in rounds taken in turns; the time a run takes at 1,000 runs a
// second, with a hook and without; then how fast the queue drains into a receiver that takes a fixed time per
// post, beside the pace that receiver allows.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchSupport.h"
#include "protocol/Protocol.h"

using namespace zarnexd;

namespace {
constexpr int kClients = 16;
constexpr int kRounds = 5;
constexpr auto kPostTime = std::chrono::milliseconds(2); // what the receiver spends on each post

// A receiver on a free loopback port that counts what it takes.
class Sink {
public:
    explicit Sink(std::chrono::milliseconds perPost) : perPost_(perPost)
    {
        server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
        server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
            if (perPost_.count())
                std::this_thread::sleep_for(perPost_);
            ++taken_;
            res.status = 200;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Sink()
    {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
    long taken() const { return taken_.load(); }

private:
    std::chrono::milliseconds perPost_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<long> taken_{0};
};

double rate(int total, const std::function<bool()>& one)
{
    std::atomic<int> next{0}, failed{0};
    auto t0 = bench::Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&] {
            while (next++ < total)
                if (!one())
                    ++failed;
        });
    for (auto& t : threads)
        t.join();
    double r = total / bench::secondsSince(t0);
    if (failed)
        std::printf("%d of %d failed\n", failed.load(), total);
    return r;
}

// A server with one `true` job (with `hook` as its MSG_WEBHOOK when not empty), and the call that runs it once.
struct Served {
    bench::Scratch dir;
    std::unique_ptr<Server> server;
    std::string auth, target;
    explicit Served(const std::string& hook)
    {
        server = std::make_unique<Server>(bench::config(dir));
        auth = "Bearer " + *server->sessions().open("bench", Role::Operator);
        Properties job = {{"NAME", "t"}, {"COMMAND", "true"}, {"ASYNC", "Y"}};
        if (!hook.empty())
            job["MSG_WEBHOOK"] = hook;
        target = "/api/v1/jobs/" + std::to_string(server->store().createJob(job)) + "/run";
    }
    bool once()
    {
        auto r = server->api().handle({"POST", target, R"({"wait":true})", auth, "127.0.0.1"});
        return r.status == 200 && nlohmann::json::parse(r.body).value("code", 0) == protocol::kSuccess;
    }
};

// `total` runs at `perSecond` in all, each client on a fixed timetable; answers the mean time of a run (its
// start to its end, as the client waits for it), in milliseconds, and the rate reached in `reached`.
double pacedRunTime(int total, double perSecond, const std::function<bool()>& one, double& reached)
{
    std::atomic<int> next{0};
    std::atomic<long long> sumUs{0};
    const auto t0 = bench::Clock::now();
    const auto step = std::chrono::duration<double>(1.0 / perSecond);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&] {
            for (int k; (k = next++) < total;) {
                std::this_thread::sleep_until(t0 + std::chrono::duration_cast<bench::Clock::duration>(step * k));
                auto s = bench::Clock::now();
                one();
                sumUs += std::chrono::duration_cast<std::chrono::microseconds>(bench::Clock::now() - s).count();
            }
        });
    for (auto& t : threads)
        t.join();
    reached = total / bench::secondsSince(t0);
    return static_cast<double>(sumUs.load()) / total / 1000.0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(kRounds, std::atoi(argv[1])) : 10000;
    const int perRound = runs / kRounds;
    {
        Sink fast(std::chrono::milliseconds(0));
        Served plain(""), hooked(fast.url());
        std::vector<double> base, with, ratios;
        for (int round = 0; round < kRounds; ++round) {
            base.push_back(rate(perRound, [&] { return plain.once(); }));
            with.push_back(rate(perRound, [&] { return hooked.once(); }));
            // Its deliveries drain before the next round without a hook, which they would otherwise slow.
            hooked.server->hooks().waitIdle(std::chrono::minutes(5));
            ratios.push_back(with.back() / base.back());
        }
        hooked.server->hooks().waitIdle(std::chrono::minutes(5));
        std::printf("%d runs of `true` in %d rounds of each, %d clients (goal: >= 95%% of the runs/s without a hook)\n",
                    perRound * kRounds, kRounds, kClients);
        std::printf("  rounds, runs/s with a hook / without:");
        for (int i = 0; i < kRounds; ++i)
            std::printf(" %.0f/%.0f", with[static_cast<std::size_t>(i)], base[static_cast<std::size_t>(i)]);
        std::printf("\n  deliveries taken by the receiver: %ld of %d\n", fast.taken(), 2 * perRound * kRounds);
        bench::print("runs/s, a hook on each run (median)", median(with), "runs/s, no hook (median)", median(base),
                     "/s");
        std::printf("  median of the rounds' ratios %.3f, lowest %.3f, highest %.3f\n", median(ratios),
                    *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    }
    {
        // At 1,000 runs a second, what a run takes (the client's wait for its end) with a hook and without.
        Sink fast(std::chrono::milliseconds(0));
        Served plain(""), hooked(fast.url());
        std::vector<double> base, with, ratios;
        double reachedBase = 0, reachedWith = 0;
        for (int round = 0; round < kRounds; ++round) {
            base.push_back(pacedRunTime(
                perRound, 1000, [&] { return plain.once(); }, reachedBase));
            with.push_back(pacedRunTime(
                perRound, 1000, [&] { return hooked.once(); }, reachedWith));
            ratios.push_back(with.back() / base.back());
            hooked.server->hooks().waitIdle(std::chrono::minutes(5));
        }
        std::printf("%d runs at 1,000 a second in %d rounds of each (goal: a run takes at most 5%% longer with a "
                    "hook); last rounds reached %.0f and %.0f runs/s\n",
                    perRound * kRounds, kRounds, reachedWith, reachedBase);
        std::printf("  rounds, ms a run with a hook / without:");
        for (int i = 0; i < kRounds; ++i)
            std::printf(" %.2f/%.2f", with[static_cast<std::size_t>(i)], base[static_cast<std::size_t>(i)]);
        std::printf("\n");
        bench::print("ms a run at 1,000/s, a hook each (median)", median(with), "ms a run at 1,000/s, no hook",
                     median(base), "ms");
        std::printf("  median of the rounds' ratios %.3f, lowest %.3f, highest %.3f\n", median(ratios),
                    *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    }
    {
        // The drain: deliveries queued while the receiver is slow, taken at its pace. The senders post one at a
        // time each, so the pace the receiver allows is senders / time per post.
        Sink slow(kPostTime);
        Served hooked(slow.url());
        const int queued = std::min(runs, 4000);
        rate(queued / 2, [&] { return hooked.once(); });
        auto t0 = bench::Clock::now();
        const long before = slow.taken();
        hooked.server->hooks().waitIdle(std::chrono::minutes(10));
        const double drained = static_cast<double>(slow.taken() - before) / bench::secondsSince(t0);
        const double pace = WebhookSettings{}.senders * 1000.0 / static_cast<double>(kPostTime.count());
        bench::print("deliveries/s into a 2 ms receiver", drained, "its pace, 4 senders x 1/2 ms", pace, "/s");
    }
    return 0;
}
