// Jobs that wait for a file, through the whole server: what starts a run, what does not, and what waits.
#include "server/trigger/FileWatch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ServerConfig.h"
#include "protocol/Protocol.h"

using namespace zarnexd;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {
struct FileWatchTest : ::testing::Test {
    test::TempDir dir;
    Server server{test::serverConfig(dir)};
    std::string auth = "Bearer " + *server.sessions().open("ann", Role::Operator);
    std::string in = dir.file("in");

    void SetUp() override { std::filesystem::create_directory(in); }
    void TearDown() override { server.runner().stop(); }
    json call(const std::string& method, const std::string& target, const json& body = nullptr)
    {
        return json::parse(
            server.api().handle({method, target, body.is_null() ? "" : body.dump(), auth, "127.0.0.1"}).body);
    }
    std::string create(const std::string& definition)
    {
        json a = call("POST", "/api/v1/jobs", {{"definition", definition}});
        EXPECT_EQ(a["code"], protocol::kSuccess) << a;
        return a.value("id", "");
    }
    // The job's runs, newest first, once none of them is running any more.
    json settled(const std::string& id)
    {
        json runs;
        for (int i = 0; i < 250; ++i) {
            runs = call("GET", "/api/v1/jobs/" + id + "/runs")["runs"];
            if (runs.empty() || runs[0]["status"] != "running")
                break;
            std::this_thread::sleep_for(20ms);
        }
        return runs;
    }
    // A round of looks once the polling interval (1 s) has passed.
    void lookAgain()
    {
        std::this_thread::sleep_for(1100ms);
        server.fileWatch().tick();
    }
    void write(const std::string& name, const std::string& text)
    {
        std::ofstream(in + "/" + name, std::ios::app) << text;
    }
};
} // namespace

TEST_F(FileWatchTest, AFileThatAppearsOrChangesStartsOneRunAndOneThatStaysNone)
{
    write("old.csv", "there before the job");
    const std::string id = create("NAME = w\nCOMMAND = true\nPOLLING_INTERVAL = 1\nFILE = " + in + "/*.csv");
    server.fileWatch().tick(); // takes note of old.csv
    lookAgain();
    EXPECT_EQ(settled(id).size(), 0u) << "a file already there starts nothing";

    write("a.csv", "1");
    write("b.csv", "1");
    write("ignored.txt", "1");
    lookAgain();
    json runs = settled(id);
    ASSERT_EQ(runs.size(), 1u) << "two new files, one run";
    EXPECT_EQ(runs[0]["trigger"], "file");
    EXPECT_EQ(runs[0]["status"], "succeeded");
    lookAgain();
    EXPECT_EQ(settled(id).size(), 1u) << "files that stay start nothing";

    write("a.csv", "22"); // its size and time change
    lookAgain();
    EXPECT_EQ(settled(id).size(), 2u);
    std::filesystem::remove(in + "/b.csv");
    lookAgain();
    EXPECT_EQ(settled(id).size(), 2u) << "a file gone is nothing new";
    write("b.csv", "back");
    lookAgain();
    EXPECT_EQ(settled(id).size(), 3u) << "its coming back is";

    call("POST", "/api/v1/jobs/" + id + "/disable", json::object());
    write("c.csv", "1");
    lookAgain();
    EXPECT_EQ(settled(id).size(), 3u) << "a disabled job is not watched";
}

TEST_F(FileWatchTest, WhatIsNewWhileTheJobRunsStartsOneRunAfterItsEnd)
{
    // Each run goes on until the file "stop" is there.
    const std::string stop = dir.file("stop");
    const std::string id = create("NAME = slow\nCOMMAND = while [ ! -e " + stop +
                                  " ]; do sleep 0.05; done\nPOLLING_INTERVAL = 1\nFILE = " + in + "/job");
    server.fileWatch().tick();
    write("job", "1");
    lookAgain();
    write("job", "2");
    lookAgain();
    json runs = call("GET", "/api/v1/jobs/" + id + "/runs")["runs"];
    ASSERT_EQ(runs.size(), 1u) << runs;
    EXPECT_EQ(runs[0]["status"], "running");
    std::ofstream(stop) << "";
    ASSERT_EQ(settled(id).size(), 1u);
    lookAgain();
    runs = settled(id);
    ASSERT_EQ(runs.size(), 2u) << "the change seen while it ran is not lost";
    EXPECT_EQ(runs[0]["trigger"], "file");
    lookAgain();
    EXPECT_EQ(settled(id).size(), 2u);
}

// DELAY holds the start after the look that found the file; a change meanwhile joins the same run.
TEST_F(FileWatchTest, DelayHoldsTheStartAfterTheFileIsFound)
{
    const std::string id =
        create("NAME = held\nCOMMAND = true\nPOLLING_INTERVAL = 1\nDELAY = 2\nFILE = " + in + "/late");
    server.fileWatch().tick();
    write("late", "1");
    lookAgain(); // found: held for 2 s
    write("late", "2");
    lookAgain();
    EXPECT_EQ(settled(id).size(), 0u) << "held";
    lookAgain();
    json runs = settled(id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["trigger"], "file");
    lookAgain();
    EXPECT_EQ(settled(id).size(), 1u) << "the change while held joined that run";
}

// The server looks on its own once started, as `zarnexd serve` starts it.
TEST_F(FileWatchTest, AStartedServerLooksByItself)
{
    server.startScheduler();
    const std::string id = create("NAME = own\nCOMMAND = true\nPOLLING_INTERVAL = 1\nFILE = " + in + "/go");
    std::this_thread::sleep_for(2500ms); // its first look has taken note of nothing
    write("go", "1");
    json runs;
    for (int i = 0; i < 100 && runs.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        runs = settled(id);
    }
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["trigger"], "file");
}

TEST(FileMatch, PollingIntervalsHaveAFloorAndADefault)
{
    EXPECT_EQ(pollInterval(""), kDefaultPoll);
    EXPECT_EQ(pollInterval("soon"), kDefaultPoll);
    EXPECT_EQ(pollInterval("0"), kMinPoll);
    EXPECT_EQ(pollInterval("30"), 30s);
    EXPECT_FALSE(lookAt("relative/*.csv"));
}
