// The harness the tests start zarnexd with: a restart is found on its new port, and a server that cannot start
// says why at once instead of being waited for.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/ApiClient.h"
#include "tests/support/ZarnexdProcess.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ApiClient;
using testsupport::ZarnexdProcess;

// Counts overlapping matches too, since the search resumes one character further: "aa" is found
// twice in "aaa".
int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A job posted to the first server must still be readable after an orderly stop and after a
// SIGKILL, which shows that the restarts use the same data.
TEST(ZarnexdProcess, StopsKillsAndStartsAgainOnTheSameFolder)
{
    ZarnexdProcess server;
    ASSERT_TRUE(server.addUser("ann", "pw-ann")) << server.error();
    ASSERT_TRUE(server.start()) << server.error();
    std::string id =
        ApiClient(server.port(), "ann", "pw-ann").post("/api/v1/jobs", {{"definition", "NAME = kept"}})["id"];
    ASSERT_FALSE(id.empty());

    EXPECT_EQ(server.stop(), 0);
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.port(), 0);
    // The first pass starts the server stopped above; the second kills the one the first pass
    // started. A new client is made in each pass because the port may differ.
    for (bool killFirst : {false, true}) {
        if (killFirst)
            server.kill9();
        ASSERT_TRUE(server.start()) << server.error();
        ApiClient again(server.port(), "ann", "pw-ann");
        ASSERT_TRUE(again.loggedIn()) << "no server on port " << server.port();
        EXPECT_EQ(again.get("/api/v1/jobs/" + id + "/properties/NAME")["value"], "kept");
    }
    // One start before the loop and two in it, all in one log.
    EXPECT_EQ(count(server.log(), "listening on 127.0.0.1:"), 3) << server.log();
}

TEST(ZarnexdProcess, AServerThatCannotStartSaysWhyAtOnce)
{
    ZarnexdProcess first;
    ASSERT_TRUE(first.start()) << first.error();
    testsupport::ZarnexdOptions same;
    same.data = first.dataFolder();
    ZarnexdProcess second(same);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(second.start());
    // Well below the default start limit of 60 s, so start() must have noticed the process ending
    // and not run into its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_FALSE(second.running());
    EXPECT_NE(second.error().find("in use by another zarnexd"), std::string::npos) << second.error();
    EXPECT_GT(first.port(), 0);
}

} // namespace
