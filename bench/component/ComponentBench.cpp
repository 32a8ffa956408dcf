// component_bench [calls]: one run prints
//  1. GetJobProperty through the component against an in-process httplib server (the real stack),
//  2. the same call against a minimal raw HTTP responder, and a raw TCP ping-pong of exactly the bytes
//     the component sent and received (the floor: the kernel's loopback round trip),
//  3. the time to turn a JSON answer of 32,767 jobs into the job list text,
//  4. when zarnexd is at hand (built beside this bench, or --zarnexd PATH): Retrieve Jobs of 32,767 jobs
//     from a real zarnexd on a loopback port, in a data folder of its own that is removed afterwards.
// Latencies: median, 99th percentile and maximum; a maximum near 40 ms would mean a Nagle/delayed-ACK stall.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "component/JobListText.h"
#include "component/RemoteControl.h"
#include "protocol/Protocol.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// One answer serves the login and the property read.
const std::string kAnswerBody = R"({"code":1,"token":"bench-token","value":"Nightly backup of the build server"})";

struct Stats {
    double median, p99, max;
};

Stats summarise(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], us.back()};
}

void print(const char* what, const Stats& s)
{
    std::printf("%-58s median %8.1f us   p99 %8.1f us   max %8.1f us\n", what, s.median, s.p99, s.max);
}

int listenLoopback(int& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    port = ntohs(addr.sin_port);
    return fd;
}

void noDelay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A minimal HTTP/1.1 responder: reads each request (headers and Content-Length body) and writes one fixed
// keep-alive answer. It records the last request's bytes, so the raw ping-pong can replay them.
class RawResponder {
public:
    RawResponder()
    {
        listenFd_ = listenLoopback(port_);
        answer_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nKeep-Alive: timeout=60, max=100000\r\n"
                  "Connection: Keep-Alive\r\nContent-Length: " +
                  std::to_string(kAnswerBody.size()) + "\r\n\r\n" + kAnswerBody;
        thread_ = std::thread([this] { run(); });
    }
    ~RawResponder()
    {
        stop_ = true;
        thread_.join();
        ::close(listenFd_);
    }
    int port() const { return port_; }
    const std::string& answer() const { return answer_; }
    std::string lastRequest() const
    {
        std::lock_guard lock(mutex_);
        return lastRequest_;
    }

private:
    void run()
    {
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
        std::vector<std::string> pending{""};
        char buf[65536];
        while (!stop_) {
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                if (i == 0) {
                    int c = ::accept(listenFd_, nullptr, nullptr);
                    if (c >= 0) {
                        noDelay(c);
                        fds.push_back({c, POLLIN, 0});
                        pending.emplace_back();
                    }
                    continue;
                }
                ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    continue;
                }
                pending[i].append(buf, static_cast<std::size_t>(n));
                for (;;) {
                    std::size_t end = pending[i].find("\r\n\r\n");
                    if (end == std::string::npos)
                        break;
                    std::size_t bodyLength = 0;
                    std::size_t cl = pending[i].find("Content-Length: ");
                    if (cl != std::string::npos && cl < end)
                        bodyLength = std::strtoul(pending[i].c_str() + cl + 16, nullptr, 10);
                    std::size_t total = end + 4 + bodyLength;
                    if (pending[i].size() < total)
                        break;
                    {
                        std::lock_guard lock(mutex_);
                        lastRequest_ = pending[i].substr(0, total);
                    }
                    pending[i].erase(0, total);
                    (void)::send(fds[i].fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                }
            }
            for (std::size_t i = fds.size(); i-- > 1;) {
                if (fds[i].fd < 0) {
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i)
            ::close(fds[i].fd);
    }

    int listenFd_ = -1;
    int port_ = 0;
    std::string answer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::string lastRequest_;
};

std::vector<double> componentCalls(int port, int calls)
{
    component::RemoteControl rc;
    remote::Args open{std::string("bench"),
                      std::string("bench"),
                      std::string("Winsock"),
                      std::string("127.0.0.1"),
                      std::to_string(port),
                      std::string(),
                      false};
    if (remote::toInt32(rc.invoke("OpenSession", open)) != protocol::kSuccess) {
        std::fprintf(stderr, "OpenSession failed: %s\n", remote::asText(rc.property("LastError")).c_str());
        std::exit(1);
    }
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls + 100; ++i) {
        remote::Args args{std::string("12"), std::string("DESCRIPTION"), std::string()};
        auto t0 = Clock::now();
        auto code = remote::toInt32(rc.invoke("GetJobProperty", args));
        auto t1 = Clock::now();
        if (code != protocol::kSuccess) {
            std::fprintf(stderr, "GetJobProperty failed: %s\n", remote::asText(rc.property("LastError")).c_str());
            std::exit(1);
        }
        if (i >= 100) // warm-up
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return us;
}

// Sends `request` and reads one whole HTTP answer (headers, then Content-Length bytes), `rounds` times on
// one connection.
std::vector<double> rawPingPong(int port, const std::string& request, int rounds)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    noDelay(fd);
    std::vector<double> us;
    std::string in;
    char buf[65536];
    for (int i = 0; i < rounds + 100; ++i) {
        auto t0 = Clock::now();
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        in.clear();
        std::size_t total = std::string::npos;
        while (total == std::string::npos || in.size() < total) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                std::fprintf(stderr, "raw ping-pong: connection lost\n");
                std::exit(1);
            }
            in.append(buf, static_cast<std::size_t>(n));
            std::size_t end = in.find("\r\n\r\n");
            if (total == std::string::npos && end != std::string::npos) {
                std::size_t cl = in.find("Content-Length: ");
                total = end + 4 + (cl < end ? std::strtoul(in.c_str() + cl + 16, nullptr, 10) : 0);
            }
        }
        auto t1 = Clock::now();
        if (i >= 100)
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    ::close(fd);
    return us;
}

std::string jobListAnswer(int jobs)
{
    json list = json::array();
    for (int i = 0; i < jobs; ++i) {
        list.push_back({{"id", std::to_string(1000 + i)},
                        {"name", "Nightly export of the warehouse table " + std::to_string(i)},
                        {"values", {i % 7 == 0 ? "Y" : "N", "Folder " + std::to_string(i / 100)}}});
    }
    return json{{"code", 1}, {"jobs", list}}.dump();
}

int freePort()
{
    int port = 0;
    int fd = listenLoopback(port);
    ::close(fd);
    return port;
}

pid_t spawn(const std::vector<std::string>& argv)
{
    std::vector<char*> raw;
    for (const auto& a : argv)
        raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    return pid;
}

int waitFor(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void realZarnexd(const std::string& zarnexd)
{
    constexpr int kJobs = 32767;
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/zarnex-bench-XXXXXX";
    fs::path dir = ::mkdtemp(pattern);
    std::string data = (dir / "data").string(), passwordFile = (dir / "password").string();
    if (waitFor(spawn({zarnexd, "init", "--data", data, "--user", "bench", "--password-file", passwordFile})) != 0) {
        std::fprintf(stderr, "zarnexd init failed\n");
        fs::remove_all(dir);
        return;
    }
    std::string password;
    std::getline(std::ifstream(passwordFile), password);
    int port = freePort();
    pid_t server =
        spawn({zarnexd, "serve", "--data", data, "--listen", "127.0.0.1:" + std::to_string(port), "--allow-root-jobs"});

    component::RemoteControl rc;
    remote::Args open{
        std::string("bench"), password, std::string("Winsock"), std::string("127.0.0.1"), std::to_string(port),
        std::string(),        false};
    bool opened = false;
    for (int i = 0; i < 100 && !opened; ++i) {
        opened = remote::toInt32(rc.invoke("OpenSession", open)) == protocol::kSuccess;
        if (!opened)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto finish = [&] {
        ::kill(server, SIGTERM);
        waitFor(server);
        fs::remove_all(dir);
    };
    if (!opened) {
        std::fprintf(stderr, "zarnexd: OpenSession failed: %s\n", remote::asText(rc.property("LastError")).c_str());
        finish();
        return;
    }

    remote::Args list{std::string(), false, std::string("DISABLED,FOLDER_NAME")};
    rc.invoke("GetJobListEx", list);
    std::size_t have = 0;
    for (char c : remote::asText(list[0]))
        have += c == '\n';
    auto t0 = Clock::now();
    for (std::size_t i = have; i < static_cast<std::size_t>(kJobs); ++i) {
        remote::Args create{"[Variables]\r\nNAME = Bench job " + std::to_string(i) + "\r\nFOLDER_NAME = Folder " +
                            std::to_string(i / 100) + "\r\nCOMMAND = true\r\n"};
        if (remote::toInt32(rc.invoke("CreateJob", create)) < 0) {
            std::fprintf(stderr, "zarnexd: CreateJob failed after %zu jobs: %s\n", i,
                         remote::asText(rc.property("LastError")).c_str());
            finish();
            return;
        }
    }
    double createSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("\nReal zarnexd on 127.0.0.1:%d: created %zu jobs in %.1f s (%.2f ms each)\n", port, kJobs - have,
                createSeconds, createSeconds * 1000.0 / static_cast<double>(kJobs - have));

    std::vector<double> ms;
    std::size_t records = 0, bytes = 0;
    for (int i = 0; i < 7; ++i) {
        remote::Args args{std::string(), false, std::string("DISABLED,FOLDER_NAME")};
        auto a = Clock::now();
        auto code = remote::toInt32(rc.invoke("GetJobListEx", args));
        auto b = Clock::now();
        if (code != protocol::kSuccess) {
            std::fprintf(stderr, "zarnexd: GetJobListEx failed: %s\n",
                         remote::asText(rc.property("LastError")).c_str());
            break;
        }
        const std::string& text = remote::asText(args[0]);
        bytes = text.size();
        records = 0;
        for (char c : text)
            records += c == '\n';
        ms.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    }
    if (!ms.empty()) {
        Stats s = summarise(ms);
        std::printf("  Retrieve Jobs (GetJobListEx): %zu records, %zu bytes: median %.1f ms, max %.1f ms\n", records,
                    bytes, s.median, s.max);
    }
    remote::Args none;
    rc.invoke("CloseSession", none);
    finish();
}

} // namespace

int main(int argc, char** argv)
{
    int calls = 5000;
    std::string zarnexd;
#ifdef ZARNEXD_PATH
    zarnexd = ZARNEXD_PATH;
#endif
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--zarnexd" && i + 1 < argc)
            zarnexd = argv[++i];
        else
            calls = std::max(1, std::atoi(argv[i]));
    }

    // 1. The component against a real httplib server, as zarnexd will be.
    httplib::Server server;
    server.set_tcp_nodelay(true);
    // httplib closes a keep-alive connection after 5 requests by default; zarnexd raises that too.
    server.set_keep_alive_max_count(1000000);
    auto handler = [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kAnswerBody, "application/json");
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Delete(".*", handler);
    int httpPort = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The same bytes the component sends, replayed raw against the same server.
    RawResponder raw;
    Stats viaRaw = summarise(componentCalls(raw.port(), calls));
    std::string request = raw.lastRequest();
    Stats viaHttplib = summarise(componentCalls(httpPort, calls));
    Stats pingPongHttplib = summarise(rawPingPong(httpPort, request, calls));
    server.stop();
    serving.join();
    Stats pingPongRaw = summarise(rawPingPong(raw.port(), request, calls));

    std::printf("GetJobProperty over loopback, %d calls (request %zu bytes)\n", calls, request.size());
    print("component -> httplib server", viaHttplib);
    print("raw TCP ping-pong, same bytes -> httplib server", pingPongHttplib);
    print("component -> raw responder", viaRaw);
    print("raw TCP ping-pong, same bytes -> raw responder", pingPongRaw);
    std::printf("ratio component/raw (medians, same peer): %.2fx with the httplib server, %.2fx with the raw "
                "responder (goal <= 3x)\n",
                viaHttplib.median / pingPongHttplib.median, viaRaw.median / pingPongRaw.median);
    std::printf("max latency of a component call: %.2f ms (a 40 ms stall would show here)\n\n",
                std::max(viaHttplib.max, viaRaw.max) / 1000.0);

    // 3. The job list text of 32,767 jobs.
    constexpr int kJobs = 32767;
    std::string answerText = jobListAnswer(kJobs);
    std::vector<double> parseMs, buildMs;
    std::size_t textSize = 0;
    for (int i = 0; i < 15; ++i) {
        auto t0 = Clock::now();
        json answer = json::parse(answerText);
        auto t1 = Clock::now();
        auto text = component::buildJobListText(answer, 2);
        auto t2 = Clock::now();
        if (!text) {
            std::fprintf(stderr, "job list text could not be built\n");
            return 1;
        }
        textSize = text->size();
        parseMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        buildMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    Stats parse = summarise(parseMs), build = summarise(buildMs);
    std::printf("Job list of %d jobs: JSON answer %zu bytes, list text %zu bytes\n", kJobs, answerText.size(),
                textSize);
    std::printf("  parse JSON answer        median %7.2f ms   max %7.2f ms\n", parse.median, parse.max);
    std::printf("  build job list text      median %7.2f ms   max %7.2f ms\n", build.median, build.max);

    if (!zarnexd.empty() && std::filesystem::exists(zarnexd))
        realZarnexd(zarnexd);
    else
        std::printf("\n(no zarnexd at hand: the real-server figures are left out; give --zarnexd PATH)\n");
    return 0;
}
