#pragma once
// Binds the API to cpp-httplib: one catch-all route per method, a pool of 64 workers, a deep listen
// backlog, TCP_NODELAY, a body size limit, and a JSON body on every error the library answers itself.
#include <cstddef>
#include <memory>
#include <string>

#include "server/Api.h"

namespace httplib {
class Server;
}

namespace zarnexd {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 1096; // 0: any free port
    std::string tlsCert, tlsKey;
    std::size_t maxBody = 16u << 20;
    int threads = 64;
    int backlog = 1024;
};

class HttpServer {
public:
    HttpServer(Api& api, ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    Status bind();
    int port() const { return port_; }
    void run(); // serves until stop()
    void stop();

private:
    Api& api_;
    ServerOptions options_;
    std::unique_ptr<httplib::Server> server_;
    int listenFd_ = -1;
    int port_ = 0;
};

} // namespace zarnexd
