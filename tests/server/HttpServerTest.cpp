// The transport over real sockets on the loopback: how it frames and limits requests, its deadlines, its
// connection caps, keep-alive, and that slow clients never hold up others. Requests are written by hand so a
// test can send exactly the bytes a hostile client would.
#include "server/http/HttpServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ServerConfig.h"
#include "protocol/Protocol.h"
#include "server/Server.h"

using namespace zarnexd;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    json j() const { return json::parse(body, nullptr, false); }
};

// One client connection on a raw socket, optionally from another loopback address.
class Conn {
public:
    Conn(int port, const char* from = "127.0.0.1")
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Conn() { close(); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    bool send(std::string_view data)
    {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One answer, or nothing when the connection closes or `within` passes first. An answer to HEAD has no body.
    std::optional<Answer> read(std::chrono::milliseconds within = 5s, bool toHead = false)
    {
        auto deadline = Clock::now() + within;
        std::size_t end;
        while ((end = in_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(deadline))
                return std::nullopt;
        Answer a;
        std::string head = in_.substr(0, end);
        in_.erase(0, end + 4);
        auto sp = head.find(' ');
        a.status = std::atoi(head.c_str() + sp + 1);
        for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
            std::size_t next = head.find("\r\n", at + 2);
            std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            a.headers[name] = value;
            at = next;
        }
        if (a.status / 100 == 1 || toHead)
            return a;
        std::size_t length = a.headers.count("content-length") ? std::stoul(a.headers["content-length"]) : 0;
        while (in_.size() < length)
            if (!fill(deadline))
                return std::nullopt;
        a.body = in_.substr(0, length);
        in_.erase(0, length);
        return a;
    }

    // True when the server closes the connection within `within` (whatever it still sends is read and dropped).
    bool closedWithin(std::chrono::milliseconds within)
    {
        auto deadline = Clock::now() + within;
        while (fill(deadline))
            in_.clear();
        return eof_;
    }

private:
    bool fill(Clock::time_point deadline)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string in_;
};

std::string request(const std::string& method, const std::string& target, const std::string& headers = {},
                    const std::string& body = {})
{
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n" + body;
}

std::string healthRequest()
{
    return request("GET", "/api/v1/health");
}

struct HttpServerTest : ::testing::Test {
    test::TempDir dir;
    Server server{test::serverConfig(dir)};
    std::string auth;
    std::optional<HttpServer> http;
    std::thread thread;

    void SetUp() override { auth = "Authorization: Bearer " + *server.sessions().open("ann", Role::Operator) + "\r\n"; }
    void TearDown() override { stop(); }

    void start(ServerOptions opt = {})
    {
        opt.port = 0;
        http.emplace(server.api(), opt);
        ASSERT_TRUE(http->bind().ok());
        thread = std::thread([this] { http->run(); });
    }
    void stop()
    {
        if (http)
            http->stop();
        if (thread.joinable())
            thread.join();
    }
    int port() const { return http->port(); }

    std::optional<Answer> exchange(const std::string& raw)
    {
        Conn c(port());
        if (!c.send(raw))
            return std::nullopt;
        return c.read();
    }
};

} // namespace

// Framing the transport refuses itself, each answered in the protocol's JSON before any login.
TEST_F(HttpServerTest, RefusesBadFramingWithJsonAnswers)
{
    ServerOptions opt;
    opt.maxBody = 1 << 20;
    opt.maxHeader = 8 << 10;
    start(opt);
    const std::string login = R"({"user":"ann","password":"x"})";
    struct Case {
        const char* what;
        std::string raw;
        int status;
    } cases[] = {
        {"gzip body",
         request("POST", "/api/v1/sessions", "Content-Encoding: gzip\r\nContent-Length: 4\r\n", "\x1f\x8b\x08\x00"),
         415},
        {"deflate then identity",
         request("POST", "/api/v1/sessions", "Content-Encoding: deflate, identity\r\nContent-Length: 2\r\n", "{}"),
         415},
        {"gzip transfer coding",
         request("POST", "/api/v1/sessions", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 415},
        {"transfer coding without chunked", request("POST", "/api/v1/sessions", "Transfer-Encoding: gzip\r\n", "xx"),
         400},
        {"two equal Content-Length",
         request("POST", "/api/v1/sessions",
                 "Content-Length: " + std::to_string(login.size()) +
                     "\r\nContent-Length: " + std::to_string(login.size()) + "\r\n",
                 login),
         400},
        {"Content-Length list", request("POST", "/api/v1/sessions", "Content-Length: 2, 2\r\n", "{}"), 400},
        {"Content-Length over the limit", request("POST", "/api/v1/sessions", "Content-Length: 1048577\r\n"), 413},
        {"headers over the limit", request("GET", "/api/v1/health", "X-Pad: " + std::string(9000, 'a') + "\r\n"), 431},
        {"endless chunk extension",
         request("POST", "/api/v1/sessions", "Transfer-Encoding: chunked\r\n", "1;" + std::string(200000, 'e')), 400},
        {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = exchange(c.raw);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status);
        EXPECT_EQ(a->headers["content-type"], "application/json");
        json j = a->j();
        EXPECT_EQ(j.value("code", 0), protocol::kBadRequest) << a->body;
        EXPECT_FALSE(j.value("error", "").empty()) << a->body;
    }
}

// A chunked body is held to the limit while it arrives: the answer comes long before the sender is done.
// Heads whose Authorization or Host leave the request in doubt are refused, whatever their route.
TEST_F(HttpServerTest, RefusesDoubledAuthorizationAndMissingOrDoubledHost)
{
    start();
    struct Case {
        const char* what;
        std::string raw;
        int status;
    } cases[] = {
        {"two Authorization", request("GET", "/api/v1/jobs", auth + auth), 400},
        {"two Host", request("GET", "/api/v1/health", "Host: other\r\n"), 400},
        {"no Host", "GET /api/v1/health HTTP/1.1\r\n\r\n", 400},
        {"HTTP/1.0 needs none", "GET /api/v1/health HTTP/1.0\r\n\r\n", 200},
        {"one of each", request("GET", "/api/v1/jobs", auth), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = exchange(c.raw);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status) << a->body;
        EXPECT_EQ(json::parse(a->body, nullptr, false).value("code", 0),
                  c.status == 200 ? protocol::kSuccess : protocol::kBadRequest)
            << a->body;
    }
}

// A route that needs a session answers a head without a valid one at once, before its body comes (so no
// client without a login makes the server hold a large body); the login takes a small body only.
TEST_F(HttpServerTest, RefusesTheBodyOfARequestWithoutASession)
{
    start();
    const std::string big = "Content-Length: " + std::to_string(10u << 20) + "\r\n";
    struct Case {
        const char* what;
        std::string head;
        int status;
        std::int32_t code;
    } cases[] = {
        {"no session", request("POST", "/api/v1/jobs", big), 401, protocol::kNotConnected},
        {"a wrong session", request("POST", "/api/v1/jobs", "Authorization: Bearer 00ff\r\n" + big), 401,
         protocol::kNotConnected},
        {"a wrong API token", request("PUT", "/api/v1/jobs/1", "Authorization: Bearer zxt_00ff\r\n" + big), 401,
         protocol::kNotConnected},
        {"a login with a large body", request("POST", "/api/v1/sessions", big), 413, protocol::kBadRequest},
        {"a login with a large chunked body",
         request("POST", "/api/v1/sessions", "Transfer-Encoding: chunked\r\n",
                 "20000\r\n" + std::string(128u << 10, 'a')),
         413, protocol::kBadRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Conn conn(port());
        ASSERT_TRUE(conn.send(c.head)); // the head alone: the body never comes
        auto a = conn.read(3s);
        ASSERT_TRUE(a) << "no answer before the body";
        EXPECT_EQ(a->status, c.status) << a->body;
        EXPECT_EQ(json::parse(a->body, nullptr, false).value("code", 0), c.code) << a->body;
    }
    // With a session the body is read and the request answered.
    const std::string job = json{{"definition", "COMMAND = true\n"}}.dump();
    auto a =
        exchange(request("POST", "/api/v1/jobs", auth + "Content-Length: " + std::to_string(job.size()) + "\r\n", job));
    ASSERT_TRUE(a);
    EXPECT_EQ(json::parse(a->body, nullptr, false).value("code", 0), protocol::kSuccess) << a->body;
}

TEST_F(HttpServerTest, ChunkedBodyOverTheLimitIsRefusedWhileItArrives)
{
    ServerOptions opt;
    opt.maxBody = 1 << 20;
    start(opt);
    Conn c(port());
    ASSERT_TRUE(c.send(request("POST", "/api/v1/sessions", "Transfer-Encoding: chunked\r\n")));
    ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    const std::size_t planned = 256u << 20;
    std::size_t sent = 0, pending = 0;
    std::optional<Answer> answer;
    auto deadline = Clock::now() + 20s;
    while (sent < planned && Clock::now() < deadline) {
        pollfd p{c.fd(), POLLIN | POLLOUT, 0};
        ::poll(&p, 1, 100);
        if (p.revents & (POLLIN | POLLHUP | POLLERR))
            break;
        if (p.revents & POLLOUT) {
            ssize_t n = ::send(c.fd(), chunk.data() + pending, chunk.size() - pending, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN)
                break;
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                pending = (pending + static_cast<std::size_t>(n)) % chunk.size();
            }
        }
    }
    ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) & ~O_NONBLOCK);
    answer = c.read(5s);
    ASSERT_TRUE(answer) << "no answer after " << sent << " bytes";
    EXPECT_EQ(answer->status, 413);
    EXPECT_EQ(answer->j().value("code", 0), protocol::kBadRequest);
    EXPECT_LT(sent, 16u << 20) << "the server read far past its limit";
    EXPECT_TRUE(c.closedWithin(5s));
}

// A POST with no body at all (no Content-Length, no Transfer-Encoding) is an empty body, and
// "Expect: 100-continue" gets its interim answer before the body is sent.
TEST_F(HttpServerTest, BodilessAndExpectingPostsReachTheApi)
{
    start();
    JobId id = server.store().createJob({{"NAME", "n"}});
    std::string job = "/api/v1/jobs/" + std::to_string(id);
    auto disabled = exchange(request("POST", job + "/disable", auth));
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->status, 200) << disabled->body;
    EXPECT_EQ(disabled->j().value("code", 0), protocol::kSuccess) << disabled->body;
    EXPECT_EQ(server.store().property(id, "DISABLED"), "Y");

    Conn c(port());
    std::string body = R"({"value":"after a continue"})";
    ASSERT_TRUE(
        c.send(request("PUT", job + "/properties/DESCRIPTION",
                       auth + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n")));
    auto interim = c.read(2s);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.send(body));
    auto set = c.read();
    ASSERT_TRUE(set);
    EXPECT_EQ(set->j().value("code", 0), protocol::kSuccess) << set->body;
    EXPECT_EQ(server.store().property(id, "DESCRIPTION"), "after a continue");
}

// Every method, known to HTTP or not, reaches the route table, which answers 405 on a known path.
TEST_F(HttpServerTest, EveryMethodReachesTheApi)
{
    start();
    JobId id = server.store().createJob({{"NAME", "n"}});
    std::string job = "/api/v1/jobs/" + std::to_string(id) + "/log"; // GET only
    for (const char* method : {"PUT", "PATCH", "OPTIONS", "BREW"}) {
        SCOPED_TRACE(method);
        auto a = exchange(request(method, job, auth + "Content-Length: 2\r\n", "{}"));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 405) << a->body;
        EXPECT_EQ(a->j().value("code", 0), protocol::kBadRequest);
    }
    // HEAD answers the status and the length it would have, without a body.
    Conn c(port());
    ASSERT_TRUE(c.send(request("HEAD", "/api/v1/health") + healthRequest()));
    auto head = c.read(5s, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 405);
    EXPECT_NE(head->headers["content-length"], "0");
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->j().value("code", 0), protocol::kSuccess) << next->body;
}

// Many requests on one connection, one at a time and pipelined, each answered in order.
TEST_F(HttpServerTest, KeepAliveServesManyRequestsOnOneConnection)
{
    start();
    JobId id = server.store().createJob({{"NAME", "kept"}});
    Conn c(port());
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(c.send(healthRequest()));
        auto a = c.read();
        ASSERT_TRUE(a) << "request " << i;
        EXPECT_EQ(a->j().value("code", 0), protocol::kSuccess);
    }
    std::string pipelined;
    for (int i = 0; i < 10; ++i)
        pipelined += request("GET", "/api/v1/jobs/" + std::to_string(id) + "/properties/NAME", auth);
    ASSERT_TRUE(c.send(pipelined));
    for (int i = 0; i < 10; ++i) {
        auto a = c.read();
        ASSERT_TRUE(a) << "pipelined request " << i;
        EXPECT_EQ(a->j().value("value", ""), "kept");
    }
    ASSERT_TRUE(c.send(request("GET", "/api/v1/health", "Connection: close\r\n")));
    ASSERT_TRUE(c.read());
    EXPECT_TRUE(c.closedWithin(2s));
}

// Answers far larger than the socket takes at once reach a client that reads late, whole and in order, both
// one answered on the io thread (a job) and one answered on a worker (its definition); the connection then
// goes on serving.
TEST_F(HttpServerTest, AnswersLargerThanTheSocketTakesReachALateReaderWhole)
{
    start();
    const std::string description(12u << 20, 'd');
    JobId id = server.store().createJob({{"NAME", "large"}, {"DESCRIPTION", description}});
    const std::string job = "/api/v1/jobs/" + std::to_string(id);
    Conn c(port());
    for (const std::string& target : {job, job + "/definition"}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(c.send(request("GET", target, auth)));
        std::this_thread::sleep_for(300ms); // the server meanwhile has filled the socket and waits
        auto a = c.read(20s);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        auto j = a->j();
        ASSERT_FALSE(j.is_discarded()) << a->body.size() << " bytes";
        std::string text =
            j.contains("properties") ? j["properties"].value("DESCRIPTION", "") : j.value("definition", "");
        EXPECT_NE(text.find(description), std::string::npos);
    }
    ASSERT_TRUE(c.send(healthRequest()));
    auto after = c.read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->j().value("code", 0), protocol::kSuccess);
}

// A connection in use is closed by none of the idle deadlines its requests moved on, only by the one after
// its last answer.
TEST_F(HttpServerTest, RequestsMoveTheIdleDeadlineOn)
{
    ServerOptions opt;
    opt.idleTimeout = 1s;
    start(opt);
    Conn c(port());
    auto last = Clock::now();
    for (auto until = Clock::now() + 3s; Clock::now() < until;) {
        ASSERT_TRUE(c.send(healthRequest()));
        ASSERT_TRUE(c.read(2s)) << "closed while in use";
        last = Clock::now();
        std::this_thread::sleep_for(400ms);
    }
    EXPECT_TRUE(c.closedWithin(3s));
    EXPECT_GT(Clock::now() - last, 900ms);
}

// Slow clients without a login hold neither a worker nor the io threads: /health from a fresh client stays
// quick, and the head deadline closes them.
TEST_F(HttpServerTest, SlowClientsDoNotDelayOthersAndMeetTheHeadDeadline)
{
    ServerOptions opt;
    opt.headTimeout = 2s;
    opt.maxPerAddress = 1000;
    start(opt);
    const std::string slowHead = "POST /api/v1/sessions HTTP/1.1\r\nHost: x\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaa";
    std::vector<std::unique_ptr<Conn>> slow;
    for (int i = 0; i < 150; ++i) {
        slow.push_back(std::make_unique<Conn>(port()));
        ASSERT_TRUE(slow.back()->connected());
    }
    // Their first byte, then a moment for the server to take in the new connections, which is not what is
    // measured here; then a byte each every second while a fresh client asks for /health.
    auto start = Clock::now();
    double worstMs = 0;
    for (std::size_t sec = 0; Clock::now() - start < 2500ms; ++sec) {
        for (auto& s : slow)
            s->send(slowHead.substr(sec % slowHead.size(), 1));
        for (int k = 0; sec > 0 && k < 5; ++k) {
            auto t0 = Clock::now();
            auto a = exchange(healthRequest());
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            ASSERT_TRUE(a);
            EXPECT_EQ(a->j().value("code", 0), protocol::kSuccess);
            worstMs = std::max(worstMs, ms);
        }
        std::this_thread::sleep_for(sec == 0 ? 500ms : 1s);
    }
    EXPECT_LT(worstMs, 100.0);
    int closed = 0;
    for (auto& s : slow)
        closed += s->closedWithin(1500ms) ? 1 : 0;
    EXPECT_EQ(closed, 150);
}

// A connection that sends nothing, one idle after an answer, and a body that trickles in are each closed.
TEST_F(HttpServerTest, IdleAndTricklingConnectionsAreClosed)
{
    ServerOptions opt;
    opt.idleTimeout = 1s;
    opt.transferGrace = 1s;
    opt.minTransferRate = 1000;
    start(opt);
    Conn silent(port());
    Conn kept(port());
    ASSERT_TRUE(kept.send(healthRequest()));
    ASSERT_TRUE(kept.read());
    Conn trickle(port());
    ASSERT_TRUE(trickle.send(request("POST", "/api/v1/sessions", "Content-Length: 100000\r\n", "{")));
    auto t0 = Clock::now();
    for (auto* c : {&silent, &kept})
        EXPECT_TRUE(c->closedWithin(3s));
    for (int i = 0; i < 3 && trickle.send(" "); ++i)
        std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(trickle.closedWithin(3s));
    EXPECT_GT(Clock::now() - t0, 900ms);
}

// The per-address cap refuses the connection over it, not those from other addresses, and frees its place
// when a connection closes.
TEST_F(HttpServerTest, ConnectionsPerAddressAreCapped)
{
    ServerOptions opt;
    opt.maxPerAddress = 4;
    start(opt);
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<Conn>(port()));
        ASSERT_TRUE(held.back()->send(healthRequest()));
        ASSERT_TRUE(held.back()->read());
    }
    // It is told why, in JSON, unless it had sent its request already (then closing resets the connection).
    Conn over(port());
    auto refused = over.read(2s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->j().value("code", 0), protocol::kServerBusy) << refused->body;
    EXPECT_TRUE(over.closedWithin(2s));

    Conn other(port(), "127.0.0.2");
    ASSERT_TRUE(other.send(healthRequest()));
    auto a = other.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->j().value("code", 0), protocol::kSuccess);

    held.front()->close();
    std::this_thread::sleep_for(200ms);
    Conn again(port());
    ASSERT_TRUE(again.send(healthRequest()));
    auto b = again.read();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->j().value("code", 0), protocol::kSuccess);
}

// With every worker busy in a slow call and the queue full, the next request answers 503 at once.
// Calls that wait for a command or a run have workers of their own, queued and then refused (503) as the
// others are; while they hold every one of theirs, other calls and logins are answered as ever.
TEST_F(HttpServerTest, BusyWorkersQueueThenAnswer503)
{
    ServerOptions opt;
    opt.threads = 1;
    opt.queue = 1;
    opt.longThreads = 1;
    opt.longQueue = 1;
    start(opt);
    ASSERT_TRUE(server.users().add("ann", Role::Operator, "ann-pw").ok());
    const std::string slow = R"({"command":"sleep 2","timeout":10})";
    const std::string slowCall =
        request("POST", "/api/v1/commands", auth + "Content-Length: " + std::to_string(slow.size()) + "\r\n", slow);
    Conn running(port()), queued(port());
    ASSERT_TRUE(running.send(slowCall));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(queued.send(slowCall));
    std::this_thread::sleep_for(200ms);
    auto t0 = Clock::now();
    auto busy = exchange(slowCall);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->j().value("code", 0), protocol::kServerBusy);
    EXPECT_LT(Clock::now() - t0, 500ms);
    // Meanwhile a call on the other workers, a quick read on the io thread and a login are all answered.
    const std::string login = R"({"user":"ann","password":"ann-pw"})";
    for (const auto& raw :
         {request("GET", "/api/v1/jobs", auth, ""), healthRequest(),
          request("POST", "/api/v1/sessions", "Content-Length: " + std::to_string(login.size()) + "\r\n", login)}) {
        SCOPED_TRACE(raw.substr(0, raw.find('\r')));
        Conn c(port());
        ASSERT_TRUE(c.send(raw));
        auto a = c.read(1500ms); // well before the first command's end
        ASSERT_TRUE(a) << "held up by the commands";
        EXPECT_EQ(a->status, 200) << a->body;
        EXPECT_EQ(a->j().value("code", 0), protocol::kSuccess) << a->body;
    }
    for (auto* c : {&running, &queued}) {
        auto a = c->read(6s);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->j().value("code", 0), protocol::kSuccess) << a->body;
    }
}

// Every socket of the process is closed on exec, so a job's processes never inherit the listening socket or a
// client's connection.
TEST_F(HttpServerTest, SocketsAreClosedOnExec)
{
    start();
    Conn c(port());
    ASSERT_TRUE(c.send(healthRequest()));
    ASSERT_TRUE(c.read());
    int sockets = 0;
    DIR* d = ::opendir("/proc/self/fd");
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = std::atoi(e->d_name);
        char target[256] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::string(target).rfind("socket:", 0) != 0)
            continue;
        ++sockets;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket fd " << fd;
    }
    ::closedir(d);
    EXPECT_GE(sockets, 3); // listening, the client's end, the server's end
}

// stop() ends run() promptly while connections are open and idle or halfway through a request.
TEST_F(HttpServerTest, StopEndsRunWithOpenConnections)
{
    start();
    std::vector<std::unique_ptr<Conn>> open;
    for (int i = 0; i < 8; ++i) {
        open.push_back(std::make_unique<Conn>(port()));
        ASSERT_TRUE(open.back()->send(i % 2 ? healthRequest() : "GET /api/v1/hea"));
    }
    ASSERT_TRUE(open[1]->read());
    std::this_thread::sleep_for(100ms);
    auto t0 = Clock::now();
    stop();
    EXPECT_LT(Clock::now() - t0, 1s);
    for (auto& c : open)
        EXPECT_TRUE(c->closedWithin(1s));
}

// Over TLS: a connection that never starts its handshake is closed by the head deadline, and a client keeps
// one connection for many requests.
TEST_F(HttpServerTest, TlsHandshakeHasADeadlineAndConnectionsAreKept)
{
    std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
                      " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "the openssl command makes the test certificate";
    ServerOptions opt;
    opt.tlsCert = cert;
    opt.tlsKey = key;
    opt.headTimeout = 1s;
    start(opt);
    Conn silent(port());
    auto t0 = Clock::now();

    httplib::SSLClient cli("127.0.0.1", port());
    cli.set_ca_cert_path(cert.c_str());
    cli.enable_server_certificate_verification(true);
    cli.set_keep_alive(true);
    int sockets = 0;
    cli.set_socket_options([&](socket_t) { ++sockets; });
    for (int i = 0; i < 20; ++i) {
        auto r = cli.Get("/api/v1/health");
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(json::parse(r->body).value("code", 0), protocol::kSuccess);
    }
    EXPECT_EQ(sockets, 1);
    EXPECT_TRUE(silent.closedWithin(3s));
    EXPECT_GT(Clock::now() - t0, 900ms);
}
