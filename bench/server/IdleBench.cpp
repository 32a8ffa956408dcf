// zarnexd_idle_bench [connections] [rounds]: the memory each idle keep-alive connection holds in a real
// zarnexd process, beside a bare Boost.Beast server in a process of its own (one io_context per thread, a
// flat_buffer and a request per connection, as Beast's examples keep them). Each round starts a fresh
// server, opens `connections` (2,000) keep-alive connections from many loopback addresses, sends one
// /api/v1/health on each and reads its answer, waits a moment, and takes the growth of the server's
// resident memory over the connections' number. `rounds` (3) rounds of each, in turns; medians and spread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
// hardware_concurrency may answer 0 when it cannot tell; the clamp makes that 1, so bareServer has
// an ios[0] for its acceptor.
const int kIoThreads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
const std::string kHealth = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Takes the number after "VmRSS:" (six characters), in KiB; -1 when the status file or that line
// is not there.
long rssKiB(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// A client socket from 127.0.<n / 250>.<n % 250 + 2> (the server caps connections per address).
int connectFrom(int n, int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr =
        htonl((127u << 24) | (static_cast<unsigned>(n / 250) << 8) | static_cast<unsigned>(n % 250 + 2));
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The same struct now names the server, so the bind to the source address has to come before
    // these two lines.
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One answer (head and Content-Length body) within two seconds: true when it came.
bool readAnswer(int fd)
{
    std::string in;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto cl = in.find("Content-Length: ");
            if (cl == std::string::npos)
                cl = in.find("content-length: ");
            // npos exceeds any position, so a head without the field, like a match lying in the
            // body, fails cl < end and counts as length 0. Sixteen is the length of
            // "Content-Length: "; with the baseline's 10-byte body the answer is whole at end + 14
            // bytes.
            std::size_t length = cl < end ? std::strtoul(in.c_str() + cl + 16, nullptr, 10) : 0;
            if (in.size() >= end + 4 + length)
                return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        // The deadline covers the whole answer, so poll gets what is left of the two seconds. The
        // test of `left` comes first because a negative timeout would make poll wait without end.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        in.append(buf, static_cast<std::size_t>(n));
    }
}

// The baseline, run in a child process: a bare Beast server with one io_context per thread, answering
// {"code":1} to every request; writes its port to `out`.
[[noreturn]] void bareServer(int out)
{
    // A pending read or write holds a shared_ptr to its Session in the handler, and nothing else
    // owns it. An idle connection is thus a Session parked in async_read with its stream, buffer
    // and messages. When a handler starts no further operation, the Session goes and its socket
    // closes.
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(tcp::socket s) : stream(std::move(s)) {}
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::response<http::string_body> res;
        void read()
        {
            req = {};
            http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec)
                    return;
                self->res = {http::status::ok, self->req.version()};
                self->res.set(http::field::content_type, "application/json");
                self->res.body() = R"({"code":1})";
                self->res.keep_alive(self->req.keep_alive());
                self->res.prepare_payload();
                http::async_write(self->stream, self->res, [self](beast::error_code e, std::size_t) {
                    if (!e && self->res.keep_alive())
                        self->read();
                });
            });
        }
    };
    std::vector<std::unique_ptr<net::io_context>> ios;
    for (int i = 0; i < kIoThreads; ++i)
        ios.push_back(std::make_unique<net::io_context>(1));
    tcp::acceptor acceptor(*ios[0], {net::ip::make_address("127.0.0.1"), 0});
    acceptor.listen(4096);
    // Deals connections out in turn: with 8 contexts, 0 to 7 go to contexts 0 to 7 and 8 to
    // context 0 again. The accept handlers that change it run on ios[0], in one thread, so it
    // needs no lock.
    std::size_t next = 0;
    std::function<void()> accept = [&] {
        acceptor.async_accept(*ios[next++ % ios.size()], [&](beast::error_code ec, tcp::socket s) {
            if (!ec) {
                s.set_option(tcp::no_delay(true));
                std::make_shared<Session>(std::move(s))->read();
            }
            accept();
        });
    };
    accept();
    const int port = acceptor.local_endpoint().port();
    [[maybe_unused]] auto n = ::write(out, &port, sizeof port);
    ::close(out);
    std::vector<std::thread> threads;
    // run() returns at once on a context without work. The guards must be in place before the
    // threads start, or those whose context has no socket yet would end before their first
    // connection.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (auto& io : ios)
        guards.push_back(net::make_work_guard(*io));
    for (std::size_t i = 1; i < ios.size(); ++i)
        threads.emplace_back([&io = *ios[i]] { io.run(); });
    ios[0]->run();
    ::_exit(0);
}

// Owns a server process and its data folder. The destructor kills and reaps the process before it
// removes the folder, so the server no longer writes there. A failed start leaves port at 0, which
// round() tests; pid stays -1 when nothing was forked.
struct Child {
    pid_t pid = -1;
    int port = 0;
    std::string dir;
    ~Child()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};

std::unique_ptr<Child> startBare()
{
    auto c = std::make_unique<Child>();
    int p[2];
    if (::pipe(p) != 0)
        return c;
    c->pid = ::fork();
    if (c->pid == 0) {
        ::close(p[0]);
        bareServer(p[1]);
    }
    ::close(p[1]);
    // Blocks until the child has written its port. The parent's copy of the write end is closed
    // first, so a child that dies early gives end of file, and port 0, instead of a hang.
    if (::read(p[0], &c->port, sizeof c->port) != sizeof c->port)
        c->port = 0;
    ::close(p[0]);
    return c;
}

std::unique_ptr<Child> startZarnexd(const std::string& binary)
{
    auto c = std::make_unique<Child>();
    c->dir = (std::filesystem::temp_directory_path() / "zarnexd-ibench-XXXXXX").string();
    c->dir = ::mkdtemp(c->dir.data());
    const std::string data = c->dir + "/data";
    const std::string init = binary + " init --data " + data + " --password-file " + c->dir + "/pw >/dev/null";
    int out[2];
    if (std::system(init.c_str()) != 0 || ::pipe(out) != 0)
        return c;
    c->pid = ::fork();
    if (c->pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(binary.c_str(), binary.c_str(), "--data", data.c_str(), "--port", "0", "--allow-root-jobs",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char ch;
    // Reads byte by byte up to the first newline, or to end of file if the server exits first, as
    // after a failed exec.
    while (text.find('\n') == std::string::npos && ::read(out[0], &ch, 1) == 1)
        text += ch;
    ::close(out[0]);
    if (auto colon = text.find("127.0.0.1:"); colon != std::string::npos)
        c->port = std::atoi(text.c_str() + colon + 10);
    return c;
}

// One round on a fresh server: bytes of resident memory per idle keep-alive connection, or -1.
double round(const Child& server, int connections)
{
    if (server.port <= 0)
        return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = rssKiB(server.pid);
    // Holds the sockets open until the second reading is taken; closed earlier, their memory could
    // be given back before it is measured.
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
        const int fd = connectFrom(i, server.port);
        if (fd < 0 ||
            ::send(fd, kHealth.data(), kHealth.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kHealth.size()) ||
            !readAnswer(fd)) {
            std::fprintf(stderr, "connection %d got no answer\n", i);
            for (int f : fds)
                ::close(f);
            return -1;
        }
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = rssKiB(server.pid);
    for (int f : fds)
        ::close(f);
    // VmRSS is in KiB, hence the 1024: a growth of 6000 over 2000 connections is 3072 B each.
    return static_cast<double>(after - before) * 1024.0 / connections;
}

// Sorts its own copy. An even count gives the upper middle value, v[2] of four; v must not be
// empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double spread(const std::vector<double>& v)
{
    return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
}
} // namespace

int main(int argc, char** argv)
{
    const int connections = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const char* other = std::getenv("ZARNEXD_UNDER_TEST");
    const std::string binary = other && *other ? other : ZARNEXD_BINARY;
    ::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // This process holds one descriptor per connection, and 2,000 exceed the common soft limit of
    // 1024. The servers it forks inherit the raised limit.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::vector<double> ours, bare;
    for (int r = 0; r < rounds; ++r) {
        // The temporary Child lives to the end of the statement, so this server is killed before
        // the bare one starts and the two are not up together.
        ours.push_back(round(*startZarnexd(binary), connections));
        bare.push_back(round(*startBare(), connections));
        std::printf("round %d: zarnexd %.0f B, bare Beast %.0f B per idle connection\n", r + 1, ours.back(),
                    bare.back());
    }
    std::printf("memory per idle keep-alive connection, %d connections, %d rounds in turns (goal <= 3 KB)\n",
                connections, rounds);
    std::printf("%-36s %8.0f B (spread %.0f) | %-26s %8.0f B (spread %.0f) | ratio %.2f\n", "zarnexd", median(ours),
                spread(ours), "bare Beast, own process", median(bare), spread(bare), median(ours) / median(bare));
    return 0;
}
