// zarnexd_live_bench [rounds] [followers]: the delay from a line a run writes to a follower receiving it,
// beside the same lines read through a plain pipe, in interleaved rounds; then many followers of one busy
// run: the server's resident memory they add, /health's answer time beside /health without them, and the
// delay per line while they follow. A program that prints figures, not a test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/PgCluster.h"
#include "tests/support/ApiClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZarnexdProcess.h"

namespace {

using namespace std::chrono_literals;

// Each line the runs write is the time it was written, in nanoseconds of the realtime clock.
const std::string kStamp = "date +%s%N";

// The lines carry the realtime clock as `date` reads it, so this must read the same clock. A
// double near 1.7e18 steps by 256 ns, far below the hundredths of a ms printed.
double nowNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Turns the whole lines of `pending` into delays in ms, keeping a partial last line. Lines written before
// `since` (the follower's connect) are the output it is given as history, not delays.
void takeLines(std::string& pending, std::vector<double>& delays, double since = 0)
{
    // One reading of the clock serves all lines of a call, so callers call right after a read;
    // time spent in between would count as delay.
    const double now = nowNs();
    std::size_t at = 0;
    for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n', at)) {
        std::string line = pending.substr(at, eol - at);
        at = eol + 1;
        // A stamp has 19 digits today. Lines with other text or too few digits are passed over,
        // which also keeps stod from being given something it would throw on.
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos && line.size() >= 18)
            if (const double written = std::stod(line); written >= since)
                delays.push_back((now - written) / 1e6);
    }
    pending.erase(0, at);
}

// The bytes of a chunked answer's body as they come (the head dropped), taken from `raw` as it fills.
struct Dechunk {
    // The caller appends received bytes to raw, calls feed(), then takes body and clears it. raw
    // carries over between calls, since a read may end anywhere in the head, a size line or a
    // chunk.
    std::string raw, body;
    bool headDone = false, ended = false;
    void feed()
    {
        if (!headDone) {
            auto at = raw.find("\r\n\r\n");
            if (at == std::string::npos)
                return;
            raw.erase(0, at + 4);
            headDone = true;
        }
        for (;;) {
            auto eol = raw.find("\r\n");
            if (eol == std::string::npos)
                return;
            std::size_t n = std::stoul(raw.substr(0, eol), nullptr, 16);
            if (n == 0) {
                ended = true;
                return;
            }
            // Nothing is taken from raw until the chunk and its closing CRLF are there, so the
            // next feed() parses the same size line again. One stamp with its newline is 20 bytes,
            // size line "14": with eol at 2, the data starts at 4 and 26 bytes are removed.
            if (raw.size() < eol + 2 + n + 2)
                return;
            body.append(raw, eol + 2, n);
            raw.erase(0, eol + 2 + n + 2);
        }
    }
};

struct Follower {
    int fd = -1;
    double since = 0; // when it connected
};

// Sends the request and returns without reading the answer, which is left to readFollowers. The
// caller owns fd, which is -1 if the connection failed. `source` is the loopback address to
// connect from, so many followers can be spread over several client addresses.
Follower follow(int port, const std::string& source, const std::string& token, const std::string& run)
{
    // Taken before the connect, so lines written while the request is on its way count as delays,
    // and older ones as history.
    const double since = nowNs();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return {};
    }
    std::string req = "GET /api/v1/runs/" + run + "/output?follow=true HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                      token + "\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    return {fd, since};
}

// Reads the followers `fds` for `d` (or until each ends), every line a delay.
void readFollowers(const std::vector<Follower>& fds, std::chrono::milliseconds d, std::vector<double>& delays)
{
    // One thread reads all followers. epoll is level-triggered here, so what does not fit in buf
    // is reported again by the next wait.
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    // The maps are keyed by descriptor: reads of the followers interleave, so each needs its own
    // unfinished chunk, unfinished line and connect time.
    std::map<int, Dechunk> state;
    std::map<int, std::string> pending;
    std::map<int, double> since;
    for (const Follower& f : fds) {
        since[f.fd] = f.since;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = f.fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, f.fd, &e);
    }
    std::size_t open = fds.size();
    const auto until = std::chrono::steady_clock::now() + d;
    std::vector<epoll_event> ev(256);
    char buf[65536];
    while (open > 0 && std::chrono::steady_clock::now() < until) {
        int n = ::epoll_wait(ep, ev.data(), static_cast<int>(ev.size()), 100);
        for (int i = 0; i < n; ++i) {
            int fd = ev[static_cast<std::size_t>(i)].data.fd;
            ssize_t got = ::read(fd, buf, sizeof buf);
            auto& s = state[fd];
            // End of stream or an error. The descriptor must leave the epoll set, or the ended
            // socket would be reported ready on each wait; it is not closed here.
            if (got <= 0) {
                ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                --open;
                continue;
            }
            s.raw.append(buf, static_cast<std::size_t>(got));
            s.feed();
            pending[fd] += s.body;
            s.body.clear();
            takeLines(pending[fd], delays, since[fd]);
        }
    }
    ::close(ep);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // The index is p times the size, capped at the last value: of 200 delays, p = 0.5 gives
    // v[100], 0.99 gives v[198], and 1 the maximum, v[199].
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double rssMb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// The same lines through a plain pipe: the floor any follower stands on.
void pipeRound(const std::string& command, std::vector<double>& delays)
{
    FILE* p = ::popen(command.c_str(), "r");
    std::string pending;
    char buf[4096];
    // read() on the descriptor goes round the buffering of FILE, so lines are timed as the pipe
    // delivers them. No `since` is passed, as a pipe has no history to leave out.
    for (ssize_t n; (n = ::read(::fileno(p), buf, sizeof buf)) > 0;) {
        pending.append(buf, static_cast<std::size_t>(n));
        takeLines(pending, delays);
    }
    ::pclose(p);
}

void line(const char* figure, const std::vector<double>& v, const std::vector<double>& base, double p)
{
    // A base of 0, which percentile gives for no values, prints a ratio of 0.0 instead of dividing
    // by it.
    std::printf("%-46s %9.2f ms | plain pipe %9.2f ms | ratio %.1f\n", figure, percentile(v, p), percentile(base, p),
                percentile(base, p) > 0 ? percentile(v, p) / percentile(base, p) : 0.0);
}

// Appends one time per answered request to `each` and returns the median, or -1 at the first
// failure, keeping the times taken so far. The 20 ms pause lies outside the timed span.
double healthMs(int port, std::vector<double>& each, int n)
{
    httplib::Client cli("127.0.0.1", port);
    for (int i = 0; i < n; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = cli.Get("/api/v1/health");
        if (!r || r->status != 200)
            return -1;
        each.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        std::this_thread::sleep_for(20ms);
    }
    return percentile(each, 0.5);
}

// Two servers on one PostgreSQL store: a run on the first, followed through the second, which reads the store,
// in rounds taken in turns with the pipe's.
void throughAnotherServer(int rounds, const std::string& lines)
{
    zarnexd::test::PgCluster cluster;
    const std::string url = cluster.createDatabase();
    testsupport::TempDir dir("zarnexd-live-bench");
    std::vector<std::unique_ptr<testsupport::ZarnexdProcess>> servers;
    for (const char* name : {"a", "b"}) {
        testsupport::ZarnexdOptions o;
        o.binary = ZARNEXD_BINARY;
        // Both servers get the same store URL but a data folder each, and the user is added to
        // both.
        o.data = dir.file(name);
        o.arguments = {"--store", url};
        servers.push_back(std::make_unique<testsupport::ZarnexdProcess>(o));
        if (!servers.back()->addUser("ann", "pw-ann") || !servers.back()->start()) {
            std::printf("zarnexd on PostgreSQL did not start: %s\n", servers.back()->error().c_str());
            return;
        }
    }
    testsupport::ApiClient a(servers[0]->port(), "ann", "pw-ann"), b(servers[1]->port(), "ann", "pw-ann");
    // The sleep before the first line gives the follower time to connect through the second
    // server; takeLines would drop stamps older than the connect.
    std::string job = a.post("/api/v1/jobs", {{"definition", "NAME = stamps\nCOMMAND = sleep 1; " + lines}})["id"];
    std::vector<double> viaPipe, viaOther;
    for (int r = 0; r < rounds; ++r) {
        pipeRound("sh -c '" + lines + "'", viaPipe);
        std::string run = a.post("/api/v1/jobs/" + job + "/run", nlohmann::json::object()).value("run_id", "");
        readFollowers({follow(servers[1]->port(), "127.0.0.1", b.token(), run)}, 20s, viaOther);
    }
    std::printf("a follower through another server of one PostgreSQL store, %d rounds of 40 lines (goal: <= 400 ms)"
                "\n",
                rounds);
    line("another server, median", viaOther, viaPipe, 0.5);
    line("another server, p99", viaOther, viaPipe, 0.99);
}

} // namespace

// Measures in three parts: one follower beside the pipe, many followers of an endless run, and a
// follower through a second server. The pipe's delays from the first part are the baseline of the
// second too.
int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int many = argc > 2 ? std::atoi(argv[2]) : 1000;
    testsupport::ZarnexdOptions options;
    options.binary = ZARNEXD_BINARY;
    testsupport::ZarnexdProcess server(options);
    if (!server.addUser("ann", "pw-ann") || !server.start()) {
        std::printf("zarnexd did not start: %s\n", server.error().c_str());
        return 1;
    }
    testsupport::ApiClient api(server.port(), "ann", "pw-ann");
    // Forty stamps at least 20 ms apart, so a round writes for 0.8 s or more. The text goes into
    // the job's COMMAND and into sh -c '...' for the pipe, so it must hold no single quote.
    const std::string lines = "for i in $(seq 1 40); do " + kStamp + "; sleep 0.02; done";
    std::string job = api.post("/api/v1/jobs", {{"definition", "NAME = stamps\nCOMMAND = sleep 0.5; " + lines}})["id"];

    // Interleaved: a round through the pipe, then one through a follower, so both see the same machine.
    std::vector<double> viaPipe, viaFollower, roundMedians;
    for (int r = 0; r < rounds; ++r) {
        pipeRound("sh -c '" + lines + "'", viaPipe);
        std::string run = api.post("/api/v1/jobs/" + job + "/run", nlohmann::json::object()).value("run_id", "");
        std::vector<double> mine;
        readFollowers({follow(server.port(), "127.0.0.1", api.token(), run)}, 20s, mine);
        roundMedians.push_back(percentile(mine, 0.5));
        viaFollower.insert(viaFollower.end(), mine.begin(), mine.end());
    }
    std::printf("delay per line, %d rounds of 40 lines (goals: median <= 20 ms, p99 <= 100 ms); round medians "
                "%.2f .. %.2f ms\n",
                rounds, *std::min_element(roundMedians.begin(), roundMedians.end()),
                *std::max_element(roundMedians.begin(), roundMedians.end()));
    line("one follower on the server running the job, median", viaFollower, viaPipe, 0.5);
    line("one follower on the server running the job, p99", viaFollower, viaPipe, 0.99);

    // Many followers of one busy run.
    std::string busy = api.post(
        "/api/v1/jobs", {{"definition", "NAME = busy\nCOMMAND = while :; do " + kStamp + "; sleep 0.01; done"}})["id"];
    std::string run = api.post("/api/v1/jobs/" + busy + "/run", nlohmann::json::object()).value("run_id", "");
    std::this_thread::sleep_for(1s);
    std::vector<double> healthAlone, healthFollowed, delays;
    // The busy run is already writing, so this baseline and `before` include its cost, and the
    // later difference shows what the followers add.
    healthMs(server.port(), healthAlone, 50);
    const double before = rssMb(server.pid());
    std::vector<Follower> fds;
    for (int i = 0; i < many; ++i)
        if (Follower f = follow(server.port(), "127.0.0." + std::to_string(2 + i / 50), api.token(), run); f.fd >= 0)
            fds.push_back(f);
    std::atomic<double> peak{before};
    std::atomic<bool> done{false};
    // Runs beside readFollowers, which occupies the main thread. It waits 2 s, times 100 /health
    // requests, then samples the memory about every 100 ms until `done`. healthFollowed is a plain
    // vector written here, so main must not read it before join().
    std::thread watch([&] {
        std::vector<double> mine;
        std::this_thread::sleep_for(2s);
        healthMs(server.port(), mine, 100);
        healthFollowed = mine;
        while (!done) {
            peak = std::max(peak.load(), rssMb(server.pid()));
            std::this_thread::sleep_for(100ms);
        }
    });
    readFollowers(fds, 10s, delays);
    done = true;
    watch.join();
    for (const Follower& f : fds)
        ::close(f.fd);
    // The busy command loops without end, so its run has to be cancelled.
    api.post("/api/v1/runs/" + run + "/cancel", nlohmann::json::object());
    std::printf("%zu followers of one run writing 100 lines a second, 10 s (goals: RSS growth < 200 MB, /health "
                "< 50 ms)\n",
                fds.size());
    std::printf("%-46s %9.2f MB | before they came %9.2f MB\n", "server RSS, peak while followed", peak.load(), before);
    std::printf("%-46s %9.2f ms | without followers %9.2f ms\n", "/health median while followed",
                percentile(healthFollowed, 0.5), percentile(healthAlone, 0.5));
    std::printf("%-46s %9.2f ms | without followers %9.2f ms\n", "/health max while followed",
                percentile(healthFollowed, 1), percentile(healthAlone, 1));
    line("delay per line to each follower, median", delays, viaPipe, 0.5);
    line("delay per line to each follower, p99", delays, viaPipe, 0.99);
    std::printf("lines received in all: %zu\n", delays.size());
    throughAnotherServer(rounds, lines);
    return 0;
}
