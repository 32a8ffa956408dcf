// zarnexd_transport_bench [zarnexd binary] [seconds]: the transport under slow and many clients, on a real
// zarnexd process (the given binary, by default the one built beside this program) against a bare Beast
// hello server in this process on as many io threads. Prints, each beside its baseline:
//  - /health latency from a fresh connection while 1,000 sockets send one byte a second,
//  - latency percentiles with 256 keep-alive clients,
//  - requests per second of 16 keep-alive clients reading one job property with a session token (the
//    baseline gets the very same bytes), in rounds taken in turns with the baseline's,
//  - the server's peak RSS while a gzip body of 1 GiB of zeros and a 1 GiB chunked body arrive without login.
// The clients come from many loopback addresses, so the per-address cap is not what is measured.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {
// Puts the same loads on a server process and on an in-process reference. connectFrom, sendAll and
// readAnswer form a small blocking HTTP client on raw sockets, which underSlowSockets and
// keepAlive build on and sendBody uses for large uploads. main starts the process, logs in and
// creates a job, as the read request needs both the token and the job id. The latency loads
// follow, and the large bodies come last, where the code allows for the server dying. The thread
// count is at least 1 because hardware_concurrency may report 0.
const int kIoThreads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));

// A client socket from 127.0.<n / 250>.<n % 250 + 2>, connected to the loopback port.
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
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send may take only part of the data, so it loops over the rest. MSG_NOSIGNAL turns a closed
// connection into a false result instead of a SIGPIPE.
bool sendAll(int fd, std::string_view s)
{
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one answer (headers and Content-Length body) within `within`; its status, or 0.
int readAnswer(int fd, std::string& in, std::chrono::milliseconds within)
{
    // One deadline covers the whole answer, so a server that trickles bytes cannot extend the wait
    // with each read.
    auto deadline = Clock::now() + within;
    for (;;) {
        auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            // A missing header gives npos, which is not below end, so the length becomes 0; a
            // match inside the body is ignored in the same way. 16 is the length of the searched
            // text, and the match is case-sensitive.
            auto cl = in.find("Content-Length: ");
            std::size_t length = cl < end ? std::strtoul(in.c_str() + cl + 16, nullptr, 10) : 0;
            if (in.size() >= end + 4 + length) {
                // The status code follows "HTTP/1.1 ", which is nine characters long.
                int status = std::atoi(in.c_str() + 9);
                // Only this answer is removed. Bytes after it stay for the next call, so a caller
                // must keep one buffer per connection.
                in.erase(0, end + 4 + length);
                return status;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return 0;
        char buf[16384];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return 0;
        in.append(buf, static_cast<std::size_t>(n));
    }
}

const std::string kHealth = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One request on a fresh connection; the answer's body ("" when there is none).
std::string exchange(int port, const std::string& method, const std::string& target, const std::string& auth,
                     const std::string& body)
{
    int fd = connectFrom(4000, port);
    if (fd < 0)
        return {};
    // Asking the server to close lets the loop below read until the end of the connection, without
    // parsing a length.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!auth.empty())
        req += "Authorization: Bearer " + auth + "\r\n";
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string in;
    if (sendAll(fd, req)) {
        char buf[16384];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto end = in.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : in.substr(end + 4);
}

// The text of a JSON string field in a flat answer such as {"code":1,"token":"..."}.
std::string field(const std::string& json, const std::string& name)
{
    // Matches only when there is no space around the colon, and does not undo escapes. An absent
    // field gives an empty string, which is how main notices a failed login or create.
    auto at = json.find("\"" + name + "\":\"");
    if (at == std::string::npos)
        return {};
    at += name.size() + 4;
    return json.substr(at, json.find('"', at) - at);
}

// The samples of one load. at expects ms to be sorted, which printLatency does before asking;
// seconds is the wall time of the load, not a sum over threads.
struct Latency {
    std::vector<double> ms;
    long failed = 0;
    double seconds = 0;
    double at(double q) const
    {
        if (ms.empty())
            return 0;
        // With five samples, q = 0.5 gives 2.5, cut to index 2, the middle one. The min keeps q =
        // 1 inside the vector.
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
    }
};

// Takes l by non-const reference because it sorts the samples in place.
void printLatency(const char* what, Latency& l)
{
    std::sort(l.ms.begin(), l.ms.end());
    std::printf("  %-26s %8.0f req/s  p50 %7.2f  p99 %7.2f  p99.9 %7.2f  max %8.2f ms  failed %ld\n", what,
                l.seconds > 0 ? static_cast<double>(l.ms.size()) / l.seconds : 0.0, l.at(0.5), l.at(0.99), l.at(0.999),
                l.ms.empty() ? 0.0 : l.ms.back(), l.failed);
}

// /health from a fresh connection, one after another, while `slowCount` sockets send a byte a second.
Latency underSlowSockets(int port, int slowCount, std::chrono::seconds span)
{
    std::vector<int> slow;
    // Twenty sockets share an address, so 1,000 of them use n from 100 to 149, apart from the
    // numbers the other loads use. Sockets that fail to connect are left out, so fewer may be
    // open.
    for (int i = 0; i < slowCount; ++i)
        if (int fd = connectFrom(100 + i / 20, port); fd >= 0)
            slow.push_back(fd);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string head = "POST /api/v1/sessions HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        // Round k sends character k of the head to every socket and wraps at its end. The head
        // holds no blank line, so the request is never complete and the server keeps waiting for
        // more.
        for (std::size_t k = 0; !done; ++k) {
            // MSG_DONTWAIT keeps one socket with a full buffer from delaying the bytes for all the
            // others.
            for (int fd : slow)
                (void)::send(fd, head.data() + k % head.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            // The second's pause is cut into tenths so that the thread notices done quickly.
            for (int i = 0; i < 10 && !done; ++i)
                std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(1s);
    Latency l;
    auto start = Clock::now();
    while (Clock::now() - start < span) {
        // The clock starts before the connect, so time spent waiting to be accepted counts as
        // latency.
        auto t0 = Clock::now();
        int fd = connectFrom(0, port);
        std::string in;
        int status = fd >= 0 && sendAll(fd, kHealth) ? readAnswer(fd, in, 2s) : 0;
        if (fd >= 0)
            ::close(fd);
        // Only answers with status 200 give a sample. A timeout shows in the failed count and not
        // in the percentiles.
        if (status == 200)
            l.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        else
            ++l.failed;
        // This pause holds the loop below 200 requests a second, so the rate printed for this load
        // reflects the pacing and not what the server can do.
        std::this_thread::sleep_for(5ms);
    }
    l.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The thread still sends on the slow sockets, so it must have ended before they are closed; a
    // closed descriptor number could be reused by another connection.
    done = true;
    trickle.join();
    for (int fd : slow)
        ::close(fd);
    return l;
}

// `clients` threads, each on one keep-alive connection, sending `request` (by default /health) as fast as
// answers come.
Latency keepAlive(int port, int clients, std::chrono::seconds span, const std::string& request = kHealth)
{
    std::vector<Latency> per(static_cast<std::size_t>(clients));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            // Four clients share an address: 256 clients use n from 2000 to 2063. Connecting
            // before the start signal keeps the first connect out of the samples.
            int fd = connectFrom(2000 + i / 4, port);
            std::string in;
            while (!go)
                std::this_thread::yield();
            auto end = Clock::now() + span;
            auto& l = per[static_cast<std::size_t>(i)];
            // If a reconnect fails, fd is -1 and this client stops early while the others go on.
            while (fd >= 0 && Clock::now() < end) {
                auto t0 = Clock::now();
                if (!sendAll(fd, request) || readAnswer(fd, in, 5s) != 200) {
                    ++l.failed;
                    ::close(fd);
                    fd = connectFrom(2000 + i / 4, port);
                    // Leftover bytes belong to the old connection and would otherwise be taken for
                    // the start of the next answer.
                    in.clear();
                    continue;
                }
                l.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            if (fd >= 0)
                ::close(fd);
        });
    }
    auto start = Clock::now();
    go = true;
    for (auto& t : threads)
        t.join();
    Latency all;
    // Time from the start signal to the last thread's end. All clients share it, so samples
    // divided by it is their combined rate.
    all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& l : per) {
        all.ms.insert(all.ms.end(), l.ms.begin(), l.ms.end());
        all.failed += l.failed;
    }
    return all;
}

// The baseline: a bare Beast server answering {"code":1} to everything, on kIoThreads threads, no limits.
class HelloServer {
public:
    HelloServer() : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0})
    {
        acceptor_.listen(4096);
        // The first accept has to be queued before the threads start, because io_context::run
        // returns at once when there is no work.
        accept();
        for (int i = 0; i < kIoThreads; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }
    // Stopping makes run return even with connections open. The threads are joined here, before
    // the io_context they use is destroyed.
    ~HelloServer()
    {
        io_.stop();
        for (auto& t : threads_)
            t.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    // One connection. Each pending handler holds a shared pointer to it, so it lives until a
    // handler starts no further operation, and the socket then closes with it. The buffer and both
    // messages are members because the asynchronous calls use them after read has returned.
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(tcp::socket s) : stream(std::move(s)) {}
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::response<http::string_body> res;
        void read()
        {
            // Starts each request from an empty message, so no headers or body of the last one
            // remain. The buffer is kept, as it may already hold bytes of the next request.
            req = {};
            http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec)
                    return;
                self->res = {http::status::ok, self->req.version()};
                self->res.set(http::field::content_type, "application/json");
                self->res.body() = R"({"code":1})";
                self->res.keep_alive(self->req.keep_alive());
                // Sets Content-Length, which readAnswer needs to find the end of the body.
                self->res.prepare_payload();
                // The next read starts only once the write is complete, since res must stay
                // unchanged until then.
                http::async_write(self->stream, self->res, [self](beast::error_code e, std::size_t) {
                    if (!e && self->res.keep_alive())
                        self->read();
                });
            });
        }
    };
    void accept()
    {
        // Several threads run the io_context; a strand per connection keeps the handlers of one
        // session from running at the same time.
        acceptor_.async_accept(net::make_strand(io_), [this](beast::error_code ec, tcp::socket s) {
            if (!ec) {
                s.set_option(tcp::no_delay(true));
                std::make_shared<Session>(std::move(s))->read();
            }
            accept();
        });
    }
    // Declared before the acceptor, which is constructed from it and has to be destroyed first.
    net::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

// A zarnexd process on a fresh data folder, its memory limited so a transport that inflates bodies cannot
// take the machine with it.
class Zarnexd {
public:
    // Any failure on the way leaves port at 0, which main checks before using the object.
    explicit Zarnexd(const std::string& binary)
    {
        dir_ = (std::filesystem::temp_directory_path() / "zarnexd-tbench-XXXXXX").string();
        dir_ = ::mkdtemp(dir_.data());
        const std::string data = dir_ + "/data";
        // password reads the same file later for the login. Standard output is discarded to keep
        // it out of the printed results.
        std::string init = binary + " init --data " + data + " --password-file " + dir_ + "/pw >/dev/null";
        if (std::system(init.c_str()) != 0)
            return;
        int out[2];
        if (::pipe(out) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            // 10 GiB of address space, set after the fork so that it binds the server and not this
            // process; the limit survives the exec.
            rlimit as{10ul << 30, 10ul << 30};
            ::setrlimit(RLIMIT_AS, &as);
            ::execl(binary.c_str(), binary.c_str(), "--data", data.c_str(), "--port", "0", "--allow-root-jobs",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        char c;
        // Ends at the first newline, or at the end of the pipe if the server exits first. The
        // parent has closed its write end by now, so that end is seen.
        while (text.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1)
            text += c;
        ::close(out[0]);
        // The port is the number after the last colon of the line; atoi stops at the newline.
        if (auto colon = text.rfind(':'); colon != std::string::npos)
            port_ = std::atoi(text.c_str() + colon + 1);
    }
    ~Zarnexd()
    {
        // The server is asked to end and waited for before its data folder is removed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove_all(dir_);
    }
    int port() const { return port_; }
    std::string password() const
    {
        std::string pw;
        std::getline(std::ifstream(dir_ + "/pw"), pw);
        return pw;
    }
    // kill with signal 0 also succeeds on a process that has exited but is not yet reaped; waitpid
    // returning 0 tells that it is really still running.
    bool alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    long peakRssKiB() const { return statusField("VmHWM:"); }
    long rssKiB() const { return statusField("VmRSS:"); }
    // Writing 5 to clear_refs makes Linux reset VmHWM to the present resident size, so peakRssKiB
    // then covers only what follows.
    void resetPeak() const { std::ofstream(std::string("/proc/") + std::to_string(pid_) + "/clear_refs") << "5"; }

private:
    // A value in KiB from the status file, or -1 when the process or the line is gone.
    long statusField(const char* name) const
    {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(f, line);)
            if (line.rfind(name, 0) == 0)
                return std::atol(line.c_str() + std::strlen(name));
        return -1;
    }
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

std::string gzipOfZeros(std::size_t bytes)
{
    z_stream z{};
    // 31 is the largest window, 15, plus 16, which tells zlib to write a gzip header and trailer
    // instead of its own format.
    deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    // One MiB of zeros is fed again and again, so the uncompressed data is never held whole.
    std::vector<unsigned char> zeros(1 << 20), out(1 << 20);
    std::string gz;
    for (std::size_t fed = 0; fed < bytes;) {
        std::size_t n = std::min(zeros.size(), bytes - fed);
        fed += n;
        z.next_in = zeros.data();
        z.avail_in = static_cast<uInt>(n);
        // Only the last piece is sent with Z_FINISH, which ends the stream and writes the trailer.
        int flush = fed == bytes ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer means deflate may hold more, so it is called again until some room
        // is left.
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            gz.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return gz;
}

// sent counts the body and the tail but not the head. A status of 0 means that no complete answer
// came.
struct BodyResult {
    std::size_t sent = 0;
    int status = 0;
    double seconds = 0;
};

// Sends `head`, then `body` (repeated `times`), stopping when the server answers or closes.
BodyResult sendBody(int port, const std::string& head, const std::string& body, std::size_t times,
                    const std::string& tail)
{
    BodyResult r;
    auto t0 = Clock::now();
    int fd = connectFrom(5000, port);
    if (fd < 0 || !sendAll(fd, head))
        return r;
    std::string in;
    // The extra round after the last repetition sends the tail, such as the chunk that ends a
    // chunked body. An empty tail sends nothing.
    for (std::size_t i = 0; i <= times; ++i) {
        std::string_view piece = i < times ? std::string_view(body) : std::string_view(tail);
        while (!piece.empty()) {
            // Waits for both directions because the server may refuse the body before all of it is
            // sent. Sending on after that could end in a reset that loses the answer.
            pollfd p{fd, POLLIN | POLLOUT, 0};
            ::poll(&p, 1, 30000);
            if (p.revents & (POLLIN | POLLHUP | POLLERR))
                goto answered;
            // Without MSG_DONTWAIT a large piece would block here until it was all taken, and an
            // early answer would go unnoticed. EAGAIN only leads back to the poll.
            ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
                goto answered;
            if (n > 0) {
                piece.remove_prefix(static_cast<std::size_t>(n));
                r.sent += static_cast<std::size_t>(n);
            }
        }
    }
answered:
    r.status = readAnswer(fd, in, 60s);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    return r;
}

void printBody(const char* what, const BodyResult& r, long peakKiB, bool alive)
{
    std::printf("  %-26s status %3d after %8.1f MiB sent, %6.2f s; server peak RSS %7.1f MiB%s\n", what, r.status,
                static_cast<double>(r.sent) / (1 << 20), r.seconds, static_cast<double>(peakKiB) / 1024,
                alive ? "" : " (server died)");
}
} // namespace

int main(int argc, char** argv)
{
    std::string binary = argc > 1 ? argv[1] : ZARNEXD_BINARY;
    auto span = std::chrono::seconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
    ::signal(SIGPIPE, SIG_IGN);
    // Line buffering shows each result as it comes, even when the output goes to a pipe or file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The slow load alone opens 1,000 sockets, and for the baseline this process holds both ends,
    // about 2,000 descriptors. Raised before the fork, the limit is inherited by the server too.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    std::printf("zarnexd: %s; baseline: bare Beast hello server on %d io threads\n", binary.c_str(), kIoThreads);
    Zarnexd z(binary);
    if (z.port() <= 0) {
        std::fprintf(stderr, "zarnexd did not start\n");
        return 1;
    }
    // A cheap authenticated read: one property of one job, with a login session's token.
    const std::string token = field(exchange(z.port(), "POST", "/api/v1/sessions", "",
                                             "{\"user\":\"admin\",\"password\":\"" + z.password() + "\"}"),
                                    "token");
    const std::string job = field(exchange(z.port(), "POST", "/api/v1/jobs", token,
                                           "{\"definition\":\"NAME = bench\\r\\nCOMMAND = true\\r\\n\"}"),
                                  "id");
    if (token.empty() || job.empty()) {
        std::fprintf(stderr, "zarnexd: no session or no job\n");
        return 1;
    }
    const std::string read = "GET /api/v1/jobs/" + job +
                             "/properties/NAME HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Authorization: Bearer " +
                             token + "\r\n\r\n";
    constexpr int kReaders = 16;
    constexpr int kReadRounds = 5;
    auto rate = [](const Latency& l) { return l.seconds > 0 ? static_cast<double>(l.ms.size()) / l.seconds : 0.0; };
    Latency helloSlow, helloKeep, helloRead, zRead;
    // The reads in turns, baseline and zarnexd, so load from elsewhere on the machine falls on both alike;
    // the round of the median rate stands for each.
    std::vector<double> helloRates, zRates;
    {
        HelloServer hello;
        helloSlow = underSlowSockets(hello.port(), 1000, span);
        helloKeep = keepAlive(hello.port(), 256, span);
        std::vector<Latency> helloRounds, zRounds;
        for (int round = 0; round < kReadRounds; ++round) {
            helloRounds.push_back(keepAlive(hello.port(), kReaders, span, read));
            zRounds.push_back(keepAlive(z.port(), kReaders, span, read));
        }
        // Sorts indexes and not the rates, since the rates are paired by round further down. Rates
        // of 90, 70, 100, 80 and 60 give the order 4, 1, 3, 0, 2, whose middle is round 3, the one
        // with 80. That round is moved out of the vector.
        auto medianRound = [&](std::vector<Latency>& rounds, std::vector<double>& rates) {
            for (auto& r : rounds)
                rates.push_back(rate(r));
            std::vector<std::size_t> order(rounds.size());
            for (std::size_t i = 0; i < order.size(); ++i)
                order[i] = i;
            std::sort(order.begin(), order.end(), [&](auto a, auto b) { return rates[a] < rates[b]; });
            return std::move(rounds[order[order.size() / 2]]);
        };
        helloRead = medianRound(helloRounds, helloRates);
        zRead = medianRound(zRounds, zRates);
    }
    Latency zSlow = underSlowSockets(z.port(), 1000, span);
    Latency zKeep = keepAlive(z.port(), 256, span);

    std::printf("/health from a fresh connection while 1,000 sockets send a byte a second:\n");
    printLatency("baseline", helloSlow);
    printLatency("zarnexd", zSlow);
    std::printf("256 keep-alive clients, /health:\n");
    printLatency("baseline", helloKeep);
    printLatency("zarnexd", zKeep);
    std::printf("%d keep-alive clients, an authenticated read (GET a job's NAME with a session token), %d rounds in "
                "turns, the median round of each:\n",
                kReaders, kReadRounds);
    printLatency("baseline", helloRead);
    printLatency("zarnexd", zRead);
    std::printf("  rounds, requests/s:");
    for (std::size_t i = 0; i < zRates.size(); ++i)
        std::printf(" %.0f/%.0f", zRates[i], helloRates[i]);
    std::printf(" (zarnexd/baseline)\n");
    // Each round beside the baseline's round next to it, so a burst of load elsewhere weighs on one pair only.
    std::vector<double> ratios;
    // This median can differ from the ratio of the two median rounds, because those may come from
    // different turns.
    for (std::size_t i = 0; i < zRates.size(); ++i)
        ratios.push_back(helloRates[i] > 0 ? zRates[i] / helloRates[i] : 0.0);
    std::sort(ratios.begin(), ratios.end());
    std::printf("  requests/s %.0f beside the baseline's %.0f (median rounds): ratio %.2f; median of the rounds' "
                "ratios %.2f (goal >= 0.8)\n",
                rate(zRead), rate(helloRead), rate(helloRead) > 0 ? rate(zRead) / rate(helloRead) : 0.0,
                ratios.empty() ? 0.0 : ratios[ratios.size() / 2]);

    std::printf("bodies sent without login to POST /api/v1/sessions (server RSS before: %.1f MiB):\n",
                static_cast<double>(z.rssKiB()) / 1024);
    std::string gz = gzipOfZeros(1ul << 30);
    // Clears the peak left by the latency loads, so the figure printed belongs to this body.
    z.resetPeak();
    BodyResult g = sendBody(z.port(),
                            "POST /api/v1/sessions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Content-Encoding: gzip\r\nContent-Length: " +
                                std::to_string(gz.size()) + "\r\n\r\n",
                            gz, 1, "");
    printBody(("gzip, 1 GiB of zeros (" + std::to_string(gz.size() >> 10) + " KiB)").c_str(), g, z.peakRssKiB(),
              z.alive());
    // A server that died on the first body cannot be sent the second.
    if (z.alive()) {
        z.resetPeak();
        // The chunk size is hexadecimal: 100000 is 1,048,576, the 1 << 20 bytes that follow, so
        // the two must change together. Sent 1,024 times, the chunks carry 1 GiB.
        const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
        BodyResult c = sendBody(z.port(),
                                "POST /api/v1/sessions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n",
                                chunk, 1024, "0\r\n\r\n");
        printBody("chunked, 1 GiB", c, z.peakRssKiB(), z.alive());
    }
    return 0;
}
