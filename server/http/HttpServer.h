#pragma once
// The transport: HTTP/1.1, plain or TLS, on Boost.Beast. A few io threads serve the connections
// asynchronously, each connection on one of them throughout; each request, once read whole, goes to Api::handle on a
// bounded pool of workers, so an API call that blocks (a waiting command, a password hash) never holds up reading or
// writing elsewhere, and a slow or idle connection never holds a worker. Calls that wait for a run or a command,
// and logins, have pools of their own (Api::laneOf), so neither can use up the workers of every other call. Reads that
// need no more than memory and one store read (Api::answersAtOnce) are answered on the io thread itself, sparing two
// thread hand-overs. Deadlines and limits keep slow or hostile clients from holding the server: a head deadline, a body
// that must keep arriving, a body limit however the body is framed, no compressed bodies, and caps on connections in
// total and per address.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "server/api/Api.h"

namespace zarnexd {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 1096; // 0: any free port
    std::string tlsCert, tlsKey;
    int backlog = 1024;

    std::size_t maxBody = 16u << 20;   // larger bodies answer 413, whether sent with Content-Length or chunked
    std::size_t maxHeader = 64u << 10; // request line and headers; larger answer 431

    int threads = 64; // workers running Api::handle
    int queue = 1024; // requests waiting for a worker; beyond that they answer 503
    // Requests that hold their worker for as long as a run or a command goes on (followers, waiting
    // commands and scripts, runs waited for) have workers of their own, so they never take the others'.
    int longThreads = 64; // the API caps followers at 16 and the runner waiting commands at 48
    int longQueue = 64;
    // Logins (a password hash each, four at a time) wait for workers of their own, behind no other work.
    int loginThreads = 4;
    int loginQueue = 1024;
    int ioThreads = 0; // threads reading and writing connections, each its own share; 0: one per core, at most 8

    int maxConnections = 4096; // open connections; beyond that a new one is refused and closed
    int maxPerAddress = 64;    // open connections from one remote address

    // A connection with no request under way (new, or after an answer on keep-alive) is closed after this.
    std::chrono::milliseconds idleTimeout{30'000};
    // The request line and headers must be in within this of their first byte; also bounds the TLS handshake.
    std::chrono::milliseconds headTimeout{10'000};
    // A body, and an answer, must move at least minTransferRate bytes per second on average after this grace.
    std::chrono::milliseconds transferGrace{10'000};
    std::size_t minTransferRate = 16u << 10;
};

class HttpTransport; // the io threads, the workers and every connection (HttpServer.cpp)

class HttpServer {
public:
    HttpServer(Api& api, ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    Status bind();
    int port() const { return port_; }
    void run();  // serves until stop(); on return every connection is closed
    void stop(); // from any thread, also before run()

private:
    ServerOptions options_;
    std::mutex transportMutex_; // stop() against the end of run()
    std::unique_ptr<HttpTransport> transport_;
    int port_ = 0;
};

} // namespace zarnexd
