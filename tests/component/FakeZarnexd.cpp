/*
 * Runs an HTTP or TLS server on its own thread for client tests, and a raw TCP listener that drops
 * connections or stays silent. serve() takes each request in a fixed order: record it, answer a
 * login, check the token, then give a prepared answer, the custom handler's answer or a plain
 * success. The record, the answers and the handler are shared between the test's thread and the
 * server's, so one mutex guards them. Both destructors end and join their thread before the
 * members it uses are destroyed.
 */
#include "tests/component/FakeZarnexd.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace test {

using nlohmann::json;

FakeZarnexd::FakeZarnexd() : server_(std::make_unique<httplib::Server>())
{
    start();
}

FakeZarnexd::FakeZarnexd(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str()))
{
    // Checked before start() while no thread exists yet, because throwing from a constructor skips
    // the destructor that would join it.
    if (!server_->is_valid())
        throw std::runtime_error("the TLS test server could not load its certificate");
    start();
}

void FakeZarnexd::start()
{
    server_->set_tcp_nodelay(true);
    auto route = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_->Get(".*", route);
    server_->Post(".*", route);
    server_->Put(".*", route);
    server_->Delete(".*", route);
    // Binding happens before the thread starts, so port_ is final once the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("the test server could not bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a loop that is already running, so wait for it.
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeZarnexd::~FakeZarnexd()
{
    // stop() makes listen_after_bind() return; without it the join would wait forever.
    server_->stop();
    thread_.join();
}

void FakeZarnexd::answer(const std::string& methodAndPath, std::string body, int status)
{
    std::lock_guard lock(mutex_);
    answers_[methodAndPath] = {status, std::move(body)};
}

void FakeZarnexd::handle(std::function<void(const httplib::Request&, httplib::Response&)> handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<SeenRequest> FakeZarnexd::seen() const
{
    std::lock_guard lock(mutex_);
    return seen_;
}

void FakeZarnexd::forget()
{
    std::lock_guard lock(mutex_);
    seen_.clear();
}

void FakeZarnexd::serve(const httplib::Request& req, httplib::Response& res)
{
    // The handler is copied under the lock but called outside it, so a handler that sleeps does
    // not block answer() or seen().
    std::function<void(const httplib::Request&, httplib::Response&)> handler;
    std::pair<int, std::string> canned{200, R"({"code":1})"};
    bool haveCanned = false;
    {
        std::lock_guard lock(mutex_);
        // Recorded before any check, so refused requests show up in seen() too.
        seen_.push_back({req.method, req.path, req.target, req.get_header_value("Authorization"), req.body, req.params,
                         req.remote_port});
        handler = handler_;
        auto it = answers_.find(req.method + " " + req.path);
        if (it != answers_.end()) {
            canned = it->second;
            haveCanned = true;
        }
    }
    // An answer prepared for the login path replaces the credential check.
    if (req.method == "POST" && req.path == "/api/v1/sessions" && !haveCanned) {
        // With exceptions off, a malformed body gives a discarded value that is not an object, and
        // so ends in the 401.
        json login = json::parse(req.body, nullptr, false);
        if (login.is_object() && login.value("user", "") == kUser && login.value("password", "") == kPassword) {
            res.set_content(json{{"code", 1}, {"token", kToken}, {"role", "operator"}}.dump(), "application/json");
        } else {
            res.status = 401;
            res.set_content(R"({"code":-102,"error":"Wrong user name or password"})", "application/json");
        }
        return;
    }
    // Only the exact login path is exempt; logging out at /api/v1/sessions/current needs the
    // token.
    if (req.path != "/api/v1/sessions" && req.get_header_value("Authorization") != std::string("Bearer ") + kToken) {
        res.status = 401;
        res.set_content(R"({"code":-101,"error":"The session has expired: log in again"})", "application/json");
        return;
    }
    if (handler && !haveCanned) {
        handler(req, res);
        return;
    }
    res.status = canned.first;
    res.set_content(canned.second, "application/json");
}

RawListener::RawListener(Mode mode) : mode_(mode)
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("the raw test listener could not bind a loopback port");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
        while (!stop_) {
            // Waiting in steps of 50 ms lets the loop notice stop_; a blocking accept would hang
            // the destructor.
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0)
                continue;
            // Waits up to 2 s for data, so that the close comes after the client has sent
            // something.
            if (mode_ == Mode::CloseAfterRequest) {
                char buf[4096];
                pollfd q{fd, POLLIN, 0};
                if (::poll(&q, 1, 2000) > 0)
                    (void)::recv(fd, buf, sizeof buf, 0);
                ::close(fd);
            } else {
                // No lock is needed: the destructor reads held_ only after the join.
                held_.push_back(fd);
            }
        }
    });
}

RawListener::~RawListener()
{
    stop_ = true;
    thread_.join();
    for (int fd : held_)
        ::close(fd);
    ::close(listenFd_);
}

// Binding to port 0 makes the system choose a free port; closing the socket without listening
// leaves connections to it refused.
int unusedPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

} // namespace test
