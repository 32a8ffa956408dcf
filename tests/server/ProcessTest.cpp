#include "server/Process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TestSupport.h"

using namespace zarnexd;
using namespace std::chrono_literals;

namespace {
ChildOutcome run(const std::string& cmd, std::optional<std::chrono::milliseconds> timeout = 10s,
                 const std::string& dir = {}, std::size_t max = Child::kMaxOutput, const std::string& tag = "t")
{
    std::string error;
    Child c = Child::spawn({cmd, dir, tag, true}, error);
    EXPECT_TRUE(c.valid()) << error;
    return c.wait(timeout, -1, max);
}
} // namespace

TEST(Process, CapturesOutputAndExitCode)
{
    struct Case {
        const char* cmd;
        int exit;
        const char* output;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", 3, "out\nerr\n"},
        {"printf '%s|' 'a;b' '$(id)' \"q'uote\"", 0, "a;b|$(id)|q'uote|"},
        {"printf 'line1\\nline2'", 0, "line1\nline2"},
        {"cat", 0, ""}, // standard input is empty, not the server's
    };
    for (const auto& c : cases) {
        auto o = run(c.cmd);
        EXPECT_EQ(o.exitCode, c.exit) << c.cmd;
        EXPECT_EQ(o.output, c.output) << c.cmd;
        EXPECT_FALSE(o.timedOut);
    }
    auto sig = run("kill -TERM $$");
    EXPECT_FALSE(sig.exitCode);
    EXPECT_EQ(sig.signal, 15);
}

TEST(Process, RunsInTheStartFolderOrRefusesAMissingOne)
{
    test::TempDir dir;
    EXPECT_EQ(run("pwd", 10s, dir.path()).output, dir.path() + "\n");
    std::string error;
    Child c = Child::spawn({"true", dir.file("missing"), "t", true}, error);
    EXPECT_FALSE(c.valid());
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
}

TEST(Process, TimeOutEndsTheWholeGroup)
{
    std::string tag = test::randomTag();
    auto start = std::chrono::steady_clock::now();
    auto o = run("sleep 999 & sleep 999", 1s, {}, Child::kMaxOutput, tag);
    EXPECT_TRUE(o.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(test::countTagged(tag), 0);
}

TEST(Process, WhatTheShellLeavesBehindIsEnded)
{
    std::string tag = test::randomTag();
    auto start = std::chrono::steady_clock::now();
    auto o = run("sleep 999 & echo started", 10s, {}, Child::kMaxOutput, tag);
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(o.output, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test::countTagged(tag), 0);
}

TEST(Process, OutputKeepsItsTail)
{
    auto o = run("i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done", 20s, {}, 100);
    EXPECT_EQ(o.output.size(), 100u);
    EXPECT_EQ(o.output.substr(o.output.size() - 9), "line1999\n");
    EXPECT_GT(o.droppedBytes, 0u);
}

TEST(Process, CancelDescriptorInterrupts)
{
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::string error;
    Child c = Child::spawn({"sleep 999", {}, "t", true}, error);
    std::thread t([&] {
        std::this_thread::sleep_for(200ms);
        [[maybe_unused]] auto n = ::write(p[1], "x", 1);
    });
    auto o = c.wait(std::nullopt, p[0]);
    t.join();
    EXPECT_TRUE(o.interrupted);
    ::close(p[0]);
    ::close(p[1]);
}

TEST(Process, KillTaggedFindsLeftovers)
{
    std::string tag = test::randomTag();
    std::string error;
    // Spawned and then forgotten, as by a server that was killed.
    {
        Child c = Child::spawn({"sleep 999 & sleep 999", {}, tag, false}, error);
        ASSERT_TRUE(c.valid());
        std::this_thread::sleep_for(200ms);
        EXPECT_GE(killTagged(tag), 2);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test::countTagged(tag), 0);
}
