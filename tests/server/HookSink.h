#pragma once
// A web hook receiver for the tests: a real HTTP server on 127.0.0.1 and a free port that keeps every post
// it gets and answers each with the next status of its script (200 once the script is used up).
#include <httplib.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarnexd::test {

struct HookPost {
    std::string path, body;
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
    int answered = 0;
    std::chrono::steady_clock::time_point at;
    std::string header(const std::string& name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class HookSink {
public:
    HookSink()
    {
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard g(m_);
            int status = 200;
            if (!script_.empty()) {
                status = script_.front();
                script_.pop_front();
            } else {
                status = fallback_;
            }
            posts_.push_back({req.path,
                              req.body,
                              {req.headers.begin(), req.headers.end()},
                              status,
                              std::chrono::steady_clock::now()});
            res.status = status;
            res.set_content(status < 300 ? "ok" : "not now", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~HookSink()
    {
        server_.stop();
        thread_.join();
    }
    HookSink(const HookSink&) = delete;
    HookSink& operator=(const HookSink&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/hook") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The statuses the next posts are answered with, in order; after them, `fallback`.
    void answer(std::vector<int> statuses, int fallback = 200)
    {
        std::lock_guard g(m_);
        script_.assign(statuses.begin(), statuses.end());
        fallback_ = fallback;
    }
    std::vector<HookPost> posts() const
    {
        std::lock_guard g(m_);
        return posts_;
    }
    // The posts answered with a 2xx: those the hook took.
    std::vector<HookPost> taken() const
    {
        std::vector<HookPost> out;
        for (auto& p : posts())
            if (p.answered >= 200 && p.answered < 300)
                out.push_back(p);
        return out;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex m_;
    std::deque<int> script_;
    int fallback_ = 200;
    std::vector<HookPost> posts_;
};

} // namespace zarnexd::test
