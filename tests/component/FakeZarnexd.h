#pragma once
// An in-process stand-in for zarnexd on a free loopback port, answering the way the real server does, and
// a raw TCP listener for the failures an HTTP server would not produce.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace test {

struct SeenRequest {
    std::string method;
    std::string path;   // without the query
    std::string target; // as sent, with the query
    std::string authorization;
    std::string body;
    httplib::Params params;
    int remotePort = 0;
};

class FakeZarnexd {
public:
    static constexpr const char* kUser = "operator";
    static constexpr const char* kPassword = "s3cret pass";
    static constexpr const char* kToken = "tok-4711";

    // Plain HTTP, or TLS with the given certificate and key files.
    FakeZarnexd();
    FakeZarnexd(const std::string& certFile, const std::string& keyFile);
    ~FakeZarnexd();

    int port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }

    // The answer (HTTP status and JSON text) for "METHOD /path"; anything not set answers {"code":1}.
    void answer(const std::string& methodAndPath, std::string body, int status = 200);
    // Replaces the whole handling of requests after the session check.
    void handle(std::function<void(const httplib::Request&, httplib::Response&)> handler);

    std::vector<SeenRequest> seen() const;
    void forget();

private:
    void start();
    void serve(const httplib::Request& req, httplib::Response& res);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
    std::map<std::string, std::pair<int, std::string>> answers_;
    std::function<void(const httplib::Request&, httplib::Response&)> handler_;
};

// Accepts TCP connections on a free loopback port and either closes each one after reading the request
// or keeps it open without answering, until destroyed.
class RawListener {
public:
    enum class Mode { CloseAfterRequest, NeverAnswer };
    explicit RawListener(Mode mode);
    ~RawListener();
    int port() const { return port_; }

private:
    Mode mode_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<int> held_;
};

// A loopback port that nothing listens on.
int unusedPort();

} // namespace test
