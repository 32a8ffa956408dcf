// The log: one line per request at the API seam, with what an operator needs and nothing secret.
#include "server/core/Log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerConfig.h"

using namespace zarnexd;
using json = nlohmann::json;

namespace {
// Checks the log from two sides: in memory, through the fixture's server, and on a real standard
// error in a process of its own. The log's configuration is shared by the whole process, so tests
// that point it at `out` rely on TearDown to put the defaults back before the fixture, and the
// stream with it, is destroyed. The last test lets a child process write from four threads and
// exit, then reads the file it left for missing or reordered lines.
struct LogTest : ::testing::Test {
    std::ostringstream out;
    test::TempDir dir;
    Server server{test::serverConfig(dir)};
    void TearDown() override { log::configure(log::Format::Text, log::Level::Info); }
};
} // namespace

TEST_F(LogTest, EachRequestIsOneJsonLineWithoutSecrets)
{
    // Set only now, after the fixture has built its server, so `out` holds nothing from the
    // server's start.
    log::configure(log::Format::Json, log::Level::Info, &out);
    ASSERT_TRUE(server.users().add("ann", Role::Operator, "s3cret-pw").ok());
    auto login =
        server.api().handle({"POST", "/api/v1/sessions", R"({"user":"ann","password":"s3cret-pw"})", {}, "10.1.2.3"});
    std::string token = json::parse(login.body)["token"];
    // The query's token is planted: the bearer token authenticates the request, and the log may
    // show the parameter's name but not its value.
    server.api().handle({"GET", "/api/v1/jobs?columns=NAME&token=QUERY-SECRET", {}, "Bearer " + token, "10.1.2.3"});
    server.api().handle({"GET", "/api/v1/jobs", {}, "Bearer not-a-live-token", "10.1.2.3"});

    std::string text = out.str();
    for (const std::string& secret :
         {std::string("s3cret-pw"), token, std::string("QUERY-SECRET"), std::string("not-a-live-token")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " is in the log:\n" << text;
    std::istringstream lines(text);
    std::vector<json> requests;
    for (std::string l; std::getline(lines, l);) {
        // With false as the third argument a bad line comes back as discarded instead of throwing,
        // so the assertion can print it.
        json j = json::parse(l, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << l;
        // Other messages may share the stream. Only request lines are kept, in the order of the
        // three calls above: login, job list, refused job list.
        if (j["msg"] == "request")
            requests.push_back(j);
    }
    ASSERT_EQ(requests.size(), 3u) << text;
    const json& list = requests[1];
    EXPECT_EQ(list["level"], "info");
    EXPECT_TRUE(list.contains("time"));
    EXPECT_EQ(list["method"], "GET");
    EXPECT_EQ(list["path"], "/api/v1/jobs");
    // Names only, joined by a comma: `columns=NAME&token=QUERY-SECRET` becomes `columns,token`.
    EXPECT_EQ(list["query"], "columns,token");
    EXPECT_EQ(list["status"], 200);
    EXPECT_EQ(list["user"], "ann");
    EXPECT_EQ(list["peer"], "10.1.2.3");
    EXPECT_TRUE(list["ms"].is_number());
    EXPECT_EQ(requests[2]["status"], 401);
    // A token that matches no session gives no user to name, so the field holds a dash.
    EXPECT_EQ(requests[2]["user"], "-");
    EXPECT_NE(requests[0]["request"], requests[1]["request"]);
}

TEST_F(LogTest, TextLinesQuoteWhatWouldBreakThemAndLevelsFilter)
{
    // A space, a quote, a newline or an empty value brings quotes; `ann` and 3 stay bare. The
    // newline is written as a backslash and an n, so one entry stays one line.
    EXPECT_EQ(log::format(log::Format::Text, log::Level::Info, "request",
                          {{"path", "/a b"}, {"user", "ann"}, {"note", "x=\"y\"\nz"}, {"n", 3}, {"empty", ""}}),
              R"(request path="/a b" user=ann note="x=\"y\"\nz" n=3 empty="")");
    log::configure(log::Format::Text, log::Level::Warning, &out);
    log::info("quiet");
    log::warning("loud", {{"n", 1}});
    std::string text = out.str();
    EXPECT_EQ(text.find("quiet"), std::string::npos);
    EXPECT_NE(text.find(" warning loud n=1\n"), std::string::npos) << text;
}

namespace {
// Standard error in a process of its own, pointed at `path`: lines from several threads, past the gathered
// batch and the held limit, then a warning, which must find every line before it already written; then a
// normal exit, after which nothing may be missing.
[[noreturn]] void writeManyLinesThenWarn(const std::string& path)
{
    // Once descriptor 2 refers to the file, the log's ordinary standard error output lands there.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    log::configure(log::Format::Text, log::Level::Info);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 6000; ++i)
                log::info("request", {{"thread", t}, {"n", i}, {"path", std::string(40, 'p')}});
        });
    for (auto& w : writers)
        w.join();
    // The file is counted straight after this call, while the process still runs, so lines still
    // held in memory would make the count fall short.
    log::warning("loud");
    std::ifstream in(path);
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    // Logged after the count, so it is left to the normal exit to write it out; the parent looks
    // for it in the file.
    log::info("last");
    // 4 threads times 6000 lines plus the warning make 24001. Any other count exits with 3, which
    // fails the parent's expectation.
    std::exit(lines == 4 * 6000 + 1 ? 0 : 3);
}
} // namespace

TEST(GatheredLogTest, NoLineIsLostOrReorderedAndAWarningGoesOutWithAllBefore)
{
    // The writing process runs this test again from its start: it is given the file through the environment.
    constexpr const char* kFile = "ZARNEXD_GATHERED_LOG_FILE";
    std::optional<test::TempDir> dir;
    std::string path;
    // Only the child finds the variable set. It takes the parent's path and leaves `dir` empty, so
    // both processes use the same file.
    if (const char* inherited = std::getenv(kFile)) {
        path = inherited;
    } else {
        // The variable must be set before EXPECT_EXIT starts the child, which inherits the
        // environment.
        path = dir.emplace().path() + "/stderr";
        ::setenv(kFile, path.c_str(), 1);
    }
    // This style runs the test binary anew instead of only forking, so the child starts its
    // threads in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is empty because the child's standard error goes to the file, leaving nothing to
    // match.
    EXPECT_EXIT(writeManyLinesThenWarn(path), ::testing::ExitedWithCode(0), "");
    ::unsetenv(kFile);
    std::ifstream in(path);
    std::vector<int> next(4, 0);
    std::vector<std::string> tail;
    for (std::string line; std::getline(in, line);) {
        auto at = line.find(" thread=");
        if (at == std::string::npos) {
            // Lines without a thread field are the warning and the last info line. Cutting from
            // the level drops the varying text before it, leaving `warning loud`.
            tail.push_back(line.substr(line.find(" info ") != std::string::npos ? line.find(" info ") + 1
                                                                                : line.find(" warning ") + 1));
            continue;
        }
        // ` thread=` is 8 characters and ` n=` is 3, so both offsets land on the first digit.
        int t = std::atoi(line.c_str() + at + 8);
        int n = std::atoi(line.c_str() + line.find(" n=") + 3);
        ASSERT_TRUE(t >= 0 && t < 4) << line;
        // Order is promised within a thread only; lines of different threads may interleave
        // freely.
        ASSERT_EQ(n, next[t]) << "thread " << t << ": " << line;
        ++next[t];
    }
    EXPECT_EQ(next, std::vector<int>(4, 6000));
    EXPECT_EQ(tail, (std::vector<std::string>{"warning loud", "info last"}));
}
