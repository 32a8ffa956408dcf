// protocol::Client against a scripted HTTP/1.1 server on a loopback port: the ways an answer's body can be
// framed, the connection kept for the next request, and a new one when the server has let the old one go.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/Client.h"

namespace {
using namespace std::chrono_literals;

// Serves one connection after another. Each request read gets the next step's answer; a step may then
// close the connection. Answers may be written a byte at a time.
class ScriptedServer {
public:
    // An empty answer sends nothing, so the request is read and the client is left waiting, or
    // finds the connection closed if close is set.
    struct Step {
        std::string answer;
        bool close = false;
    };

    explicit ScriptedServer(std::vector<Step> steps, bool byteByByte = false)
        : steps_(std::move(steps)), byteByByte_(byteByByte)
    {
        // The port in addr stays zero, so the system picks a free one and getsockname() reads it
        // back. Tests running side by side therefore do not collide.
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 4) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            std::abort();
        port_ = ntohs(addr.sin_port);
        // Started last, once the socket listens and the port is known. A client may connect as
        // soon as the constructor returns, since the system queues connections that are not yet
        // accepted.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer()
    {
        ::shutdown(listen_, SHUT_RDWR);
        // The shutdown above makes a waiting accept() return with an error, which ends serve().
        // The socket is closed after the join, so the thread cannot touch a descriptor that is
        // already gone.
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    // The position in the script runs on across connections: the step after a closed connection
    // answers the first request on the next one. When the last step is done the connection is
    // closed whatever its close flag says, and no more are accepted.
    void serve()
    {
        std::size_t next = 0;
        while (next < steps_.size()) {
            int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0)
                return;
            ++connections_;
            // Bytes received beyond one request stay here for the next, but are dropped with the
            // connection.
            std::string in;
            while (next < steps_.size() && readRequest(fd, in)) {
                const Step& step = steps_[next++];
                // A send for each byte lets the client's reads end at arbitrary places, such as
                // inside a header name or a chunk size. MSG_NOSIGNAL keeps a client that has
                // already hung up from ending the test process with SIGPIPE.
                if (byteByByte_)
                    for (char c : step.answer)
                        (void)::send(fd, &c, 1, MSG_NOSIGNAL);
                else
                    (void)::send(fd, step.answer.data(), step.answer.size(), MSG_NOSIGNAL);
                if (step.close)
                    break;
            }
            ::close(fd);
        }
    }

    // Returns true once a whole request, head and body, is at the front of the buffer, and removes
    // exactly that much. With the blank line found at 200 and a length of 12, it waits for 200 + 4
    // + 12 = 216 bytes. Without a length the request ends at the blank line.
    static bool readRequest(int fd, std::string& in)
    {
        for (;;) {
            std::size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                std::size_t cl = in.find("Content-Length: ");
                // A match after the end of the head would be text in the body and must not count.
                // The 16 skipped below is the length of "Content-Length: " with its space.
                if (cl != std::string::npos && cl < end)
                    length = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
                if (in.size() >= end + 4 + length) {
                    in.erase(0, end + 4 + length);
                    return true;
                }
            }
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero means that the client closed its side and a negative value is an error; either
            // way this connection has no further request.
            if (n <= 0)
                return false;
            in.append(buf, static_cast<std::size_t>(n));
        }
    }

    std::vector<Step> steps_;
    bool byteByByte_;
    int listen_ = -1;
    int port_ = 0;
    // Counted on the server's thread and read on the test's, hence atomic.
    std::atomic<int> connections_{0};
    std::thread thread_;
};

const std::string kBody = R"({"code":1,"value":"Nightly backup"})";

// The extra text goes in among the headers, so it must be whole lines that each end in \r\n.
std::string withLength(const std::string& body, const std::string& extra = {})
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

protocol::Reply get(protocol::Client& client, const std::string& target = "/api/v1/jobs/1")
{
    return client.send(protocol::Verb::Get, target, nullptr, 2000ms, "tok");
}

protocol::Client clientOf(const ScriptedServer& server)
{
    return protocol::Client(protocol::Endpoint{"127.0.0.1", server.port(), false, {}}, 2000ms);
}

TEST(ProtocolClient, ReadsEveryFramingOfAnAnswerAndGoesOnWithTheNextRequest)
{
    // Chunk sizes are hexadecimal: 5 covers {"cod and 1e, which is 30, covers the rest, together
    // the 35 bytes of kBody. The break falls inside a JSON name, so the pieces must be joined
    // before they are parsed.
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;name=x\r\n{\"cod\r\n1e\r\ne\":1,\"value\":\"Nightly backup\"}\r\n0\r\nX-Trailer: 1\r\n\r\n";
    // No length and no chunks, so the end of the connection marks the end of the body. The step
    // that uses this must close, or the client would wait until its timeout.
    const std::string toClose = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + kBody;
    // The value also has an extra space before it and one after it, which the client has to strip
    // before reading the number.
    const std::string mixedCase =
        "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nCONTENT-LENGTH:  " + std::to_string(kBody.size()) +
        " \r\n\r\n" + kBody;
    struct Case {
        const char* what;
        ScriptedServer::Step first;
        bool byteByByte;
    } cases[] = {
        {"Content-Length", {withLength(kBody)}, false},
        {"Content-Length, a byte at a time", {withLength(kBody)}, true},
        {"header names in any case", {mixedCase}, false},
        {"chunks with an extension and a trailer", {chunked}, false},
        {"chunks, a byte at a time", {chunked}, true},
        {"to the connection's end", {toClose, true}, false},
        {"Connection: close", {withLength(kBody, "Connection: close\r\n"), true}, false},
    };
    for (const Case& c : cases) {
        ScriptedServer server({c.first, {withLength(kBody)}}, c.byteByByte);
        protocol::Client client = clientOf(server);
        // The second round shows that the first answer was consumed to its last byte. On a kept
        // connection, anything left over would be read as the start of the next answer.
        for (int i = 0; i < 2; ++i) {
            protocol::Reply r = get(client);
            EXPECT_EQ(r.failure, protocol::Failure::None) << c.what << ": " << r.failureName;
            EXPECT_EQ(r.httpStatus, 200) << c.what;
            EXPECT_EQ(r.raw, kBody) << c.what;
            EXPECT_EQ(protocol::outcomeOf(r, true), protocol::Outcome::Success) << c.what;
            EXPECT_EQ(r.body.value("value", ""), "Nightly backup") << c.what;
        }
    }
}

TEST(ProtocolClient, KeepsTheConnectionAndOpensANewOneOnlyWhenTheServerLetTheOldOneGo)
{
    {
        ScriptedServer server({{withLength(kBody)}, {withLength(kBody)}, {withLength(kBody)}});
        protocol::Client client = clientOf(server);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(get(client).failure, protocol::Failure::None);
        EXPECT_EQ(server.connections(), 1);
    }
    {
        // The server drops the idle connection without saying so in the answer: the next request must not
        // be lost on it.
        ScriptedServer server({{withLength(kBody), true}, {withLength(kBody)}});
        protocol::Client client = clientOf(server);
        EXPECT_EQ(get(client).failure, protocol::Failure::None);
        // Gives the server's close time to arrive, so that the kept connection is already dead
        // when the next request begins.
        std::this_thread::sleep_for(100ms);
        protocol::Reply second = get(client);
        EXPECT_EQ(second.failure, protocol::Failure::None) << second.failureName;
        EXPECT_EQ(second.raw, kBody);
        EXPECT_EQ(server.connections(), 2);
    }
}

TEST(ProtocolClient, ARequestTheServerClosedTheKeptConnectionOnIsSentAgainOnlyWhenItIsSafeToRepeat)
{
    // The server takes the second request on the kept connection and closes it without a word, as a server
    // does that lets an idle connection go just as the request arrives.
    const std::vector<ScriptedServer::Step> steps = {{withLength(kBody)}, {"", true}, {withLength(kBody)}};
    {
        ScriptedServer server(steps);
        protocol::Client client = clientOf(server);
        EXPECT_EQ(get(client).failure, protocol::Failure::None);
        protocol::Reply again = get(client);
        EXPECT_EQ(again.failure, protocol::Failure::None) << again.failureName;
        EXPECT_EQ(again.raw, kBody);
        // The second request used up the silent step on the old connection, and its repetition got
        // the third step on a new one.
        EXPECT_EQ(server.connections(), 2);
    }
    {
        ScriptedServer server(steps);
        protocol::Client client = clientOf(server);
        const nlohmann::json body = {{"name", "x"}};
        EXPECT_EQ(client.send(protocol::Verb::Post, "/api/v1/jobs", &body, 2000ms, "tok").failure,
                  protocol::Failure::None);
        // A POST may have taken effect before the connection closed, and sending it again could
        // create the job twice. The client reports it as lost and leaves the decision to its
        // caller.
        protocol::Reply lost = client.send(protocol::Verb::Post, "/api/v1/jobs", &body, 2000ms, "tok");
        EXPECT_EQ(lost.failure, protocol::Failure::Lost);
        // Still one connection, so nothing was sent again and the third step was never used.
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST(ProtocolClient, AnAnswerThatDoesNotComeInTimeIsAReadTimeoutAndIsNeverSentAgain)
{
    // The first request is read and never answered; the client gives up on the connection, and the server
    // then takes the next request on a new one.
    ScriptedServer server({{""}, {withLength(kBody)}});
    protocol::Client client = clientOf(server);
    // The server keeps this connection open and silent, so what ends the wait is the short limit
    // of 200 ms. A repeated request would have received the good answer of the second step and
    // shown no failure.
    protocol::Reply late = client.send(protocol::Verb::Get, "/api/v1/jobs/1", nullptr, 200ms, "tok");
    EXPECT_EQ(late.failure, protocol::Failure::ReadTimeout) << late.failureName;
    protocol::Reply next = get(client);
    EXPECT_EQ(next.failure, protocol::Failure::None) << next.failureName;
    EXPECT_EQ(next.raw, kBody);
    EXPECT_EQ(server.connections(), 2);
}

TEST(ProtocolClient, AStreamedAnswerComesInPiecesAndStoppingEarlyDropsTheConnection)
{
    const std::string text = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "6\r\nline 1\r\n6\r\nline 2\r\n0\r\n\r\n";
    ScriptedServer server({{text}, {text}, {withLength(kBody)}});
    protocol::Client client = clientOf(server);
    std::string seen;
    protocol::Reply whole = client.stream(
        "/api/v1/runs/1/output?follow=true", "tok",
        [&](std::string_view piece) {
            // The piece is a view, so its text is copied here for use after the callback returns.
            seen.append(piece);
            return true;
        },
        2000ms);
    EXPECT_EQ(whole.failure, protocol::Failure::None) << whole.failureName;
    EXPECT_EQ(protocol::outcomeOf(whole, true), protocol::Outcome::Success);
    // The chunk sizes and line ends belong to the framing and must not reach the callback.
    EXPECT_EQ(seen, "line 1line 2");

    seen.clear();
    protocol::Reply stopped = client.stream(
        "/api/v1/runs/1/output?follow=true", "tok",
        [&](std::string_view piece) {
            seen.append(piece);
            // Returning false ends the stream after this piece, even though the server sends the
            // whole answer in one go and the second chunk may have arrived already.
            return false;
        },
        2000ms);
    EXPECT_EQ(stopped.httpStatus, 200);
    EXPECT_EQ(seen, "line 1");
    // What was left of the stopped answer is never read as the next one.
    protocol::Reply next = get(client);
    EXPECT_EQ(next.raw, kBody);
    // Both streams shared the first connection, the first having been read to its end. Stopping
    // the second one gave that connection up, so the last request needed another.
    EXPECT_EQ(server.connections(), 2);
}

TEST(ProtocolClient, ABrokenAnswerIsAFailureAndNeverAReply)
{
    struct Case {
        const char* what;
        std::string answer;
    } cases[] = {
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n"},
        {"a bad length", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n"},
        {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"code\":1"},
    };
    for (const Case& c : cases) {
        // The server closes after each answer, so the one that promises 100 bytes and sends 9 is
        // seen as cut short without waiting for a timeout.
        ScriptedServer server({{c.answer, true}});
        protocol::Client client = clientOf(server);
        protocol::Reply r = get(client);
        // Which failure is reported is left open; what matters is that a broken answer never
        // passes as a reply, even where its status line says 200.
        EXPECT_NE(r.failure, protocol::Failure::None) << c.what;
        EXPECT_EQ(protocol::outcomeOf(r, true), protocol::Outcome::Unreached) << c.what;
    }
}

} // namespace
