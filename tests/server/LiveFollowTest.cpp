// Followers of a run over real connections to a real zarnexd: many at once, each with every line, while the
// server answers other requests; and one that stops reading, which skips ahead with a note instead of making
// the server keep what it has not read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ApiClient.h"
#include "tests/support/ZarnexdProcess.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ApiClient;
using testsupport::ZarnexdProcess;

// A follower's connection, from `source` (a loopback address: the server takes at most 64 connections from
// one), with a small receive buffer when `receiveBuffer` is set.
int follow(int port, const std::string& source, const std::string& token, const std::string& run, int receiveBuffer = 0)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    std::string req = "GET /api/v1/runs/" + run + "/output?follow=true HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                      token + "\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The body of a chunked answer; "<bad>" when it is not one.
std::string dechunk(const std::string& raw)
{
    auto at = raw.find("\r\n\r\n");
    if (at == std::string::npos || raw.rfind("HTTP/1.1 200", 0) != 0)
        return "<bad> " + raw.substr(0, 200);
    at += 4;
    std::string body;
    for (;;) {
        auto eol = raw.find("\r\n", at);
        if (eol == std::string::npos)
            return "<bad> unfinished";
        std::size_t n = std::stoul(raw.substr(at, eol - at), nullptr, 16);
        if (n == 0)
            return body;
        body += raw.substr(eol + 2, n);
        at = eol + 2 + n + 2;
    }
}

// Reads every connection to its end, together.
std::vector<std::string> readAll(const std::vector<int>& fds, std::chrono::seconds limit)
{
    std::vector<std::string> got(fds.size());
    std::vector<bool> open(fds.size(), true);
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t left = fds.size();
    char buf[65536];
    while (left > 0 && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> p;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (open[i]) {
                p.push_back({fds[i], POLLIN, 0});
                which.push_back(i);
            }
        if (::poll(p.data(), p.size(), 1000) <= 0)
            continue;
        for (std::size_t k = 0; k < p.size(); ++k) {
            if (!p[k].revents)
                continue;
            ssize_t n = ::read(p[k].fd, buf, sizeof buf);
            if (n > 0) {
                got[which[k]].append(buf, static_cast<std::size_t>(n));
            } else {
                open[which[k]] = false;
                --left;
            }
        }
    }
    for (int fd : fds)
        ::close(fd);
    return got;
}

struct LiveFollowTest : ::testing::Test {
    ZarnexdProcess server;
    std::string token;
    std::optional<ApiClient> api;

    void SetUp() override
    {
        ASSERT_TRUE(server.addUser("ann", "pw-ann")) << server.error();
        ASSERT_TRUE(server.start()) << server.error();
        api.emplace(server.port(), "ann", "pw-ann");
        ASSERT_TRUE(api->loggedIn());
        token = api->token();
    }
    std::string startRun(const std::string& command)
    {
        std::string job = api->post("/api/v1/jobs", {{"definition", "NAME = talker\nCOMMAND = " + command}})["id"];
        return api->post("/api/v1/jobs/" + job + "/run", nlohmann::json::object()).value("run_id", "");
    }
};

// More followers than the workers that wait and their queue together: each holds a connection, no thread.
TEST_F(LiveFollowTest, TwoHundredFollowersEachHaveEveryLineWhileTheServerAnswersOthers)
{
    const std::string run = startRun("sleep 2; for i in $(seq 1 20); do echo line-$i; sleep 0.05; done");
    ASSERT_FALSE(run.empty());
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
        fds.push_back(follow(server.port(), "127.0.0." + std::to_string(1 + i / 50), token, run));
        ASSERT_GE(fds.back(), 0) << "follower " << i;
    }
    std::thread health([&] {
        httplib::Client cli("127.0.0.1", server.port());
        EXPECT_EQ(cli.Get("/api/v1/health")->status, 200);
    });
    health.join();
    std::string want;
    for (int i = 1; i <= 20; ++i)
        want += "line-" + std::to_string(i) + "\n";
    auto got = readAll(fds, 60s);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(dechunk(got[i]), want) << "follower " << i;
}

TEST_F(LiveFollowTest, AFollowerThatStopsReadingSkipsAheadToWholeLinesWithANote)
{
    const std::string line = "0123456789abcdefghijklmnopqrstuvwxyz";
    const std::string run = startRun("sleep 1; yes " + line + " | head -c 20000000; echo; echo last");
    ASSERT_FALSE(run.empty());
    int slow = follow(server.port(), "127.0.0.1", token, run, 4096);
    ASSERT_GE(slow, 0);
    for (int i = 0; i < 1200 && api->get("/api/v1/runs/" + run)["run"]["status"] == "running"; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(api->get("/api/v1/runs/" + run)["run"]["status"], "succeeded");
    std::string body = dechunk(readAll({slow}, 60s).front());
    const std::string note = " bytes skipped: this follower fell behind the output]\n";
    auto noteAt = body.find(note);
    ASSERT_NE(noteAt, std::string::npos) << body.substr(0, 300);
    EXPECT_LT(body.size(), 4u << 20); // it was never sent what it fell behind
    ASSERT_GE(body.size(), 6u);
    EXPECT_EQ(body.substr(body.size() - 6), "\nlast\n");
    // After a note, whole lines only: a skip goes on from the start of a line. The line a follower was part
    // way through when it fell behind ends where the note begins, on a line of its own; the last of `yes` is
    // cut by head, not by the follower.
    std::size_t at = body.find('\n', noteAt) + 1, lines = 0;
    while (at < body.size()) {
        auto eol = body.find('\n', at);
        std::string l = body.substr(at, eol - at);
        at = eol + 1;
        if (l.find(note.substr(0, note.size() - 1)) != std::string::npos || at >= body.size() - 6)
            continue; // another note, or the cut line and "last"
        const bool beforeNote = body.compare(at, 1, "[") == 0;
        ++lines;
        if (beforeNote)
            ASSERT_EQ(l, line.substr(0, l.size())) << "line " << lines;
        else
            ASSERT_EQ(l, line) << "line " << lines;
    }
    EXPECT_GT(lines, 0u);
}

} // namespace
