/*
 * Starts real throw-away clusters and checks them from outside, through the process table and the
 * file system, both after a normal destruction and after a SIGKILL. For the second case the
 * program runs itself again: an environment variable turns the child into a helper that starts a
 * cluster, reports its folder and pid in a file and kills itself. The parent then waits for both
 * to disappear.
 */
#include "PgCluster.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <pqxx/pqxx>

#include "TestSupport.h"

extern char** environ;

using namespace zarnexd;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// The postmaster's pid, from the first line of its pid file.
pid_t postmasterPid(const std::string& folder)
{
    std::ifstream in(folder + "/data/postmaster.pid");
    // Stays 0 when the file is missing or empty, which alive() answers with false.
    pid_t pid = 0;
    in >> pid;
    return pid;
}

bool alive(pid_t pid)
{
    // Signal 0 only probes. The test for a positive pid matters because kill() takes 0 and
    // negative values as process groups.
    return pid > 0 && ::kill(pid, 0) == 0;
}

// Run as a child of the test below: starts a cluster, tells where, and dies without cleaning up.
const bool kCrashHelper = [] {
    // Runs during static initialization, so a child with the variable set dies before main() and
    // runs no tests.
    const char* out = std::getenv("ZARNEX_PG_CRASH_HELPER");
    if (!out)
        return false;
    {
        test::PgCluster cluster;
        // The temporary stream closes at the end of this statement, so the report is on file
        // before SIGKILL, which would discard buffered text.
        std::ofstream(out) << cluster.folder() << "\n" << postmasterPid(cluster.folder()) << "\n";
        ::raise(SIGKILL);
    }
    return true;
}();
} // namespace

TEST(PgCluster, ServesAFreshDatabaseAsAnUnprivilegedUserAndLeavesNothingBehind)
{
    std::string folder;
    pid_t pid = 0;
    {
        test::PgCluster cluster;
        folder = cluster.folder();
        pid = postmasterPid(folder);
        ASSERT_TRUE(alive(pid));
        struct stat st {};
        ASSERT_EQ(::stat((folder + "/data").c_str(), &st), 0);
        EXPECT_NE(st.st_uid, 0u); // never root, even when the tests run as root

        const std::string a = cluster.createDatabase(), b = cluster.createDatabase();
        EXPECT_NE(a, b);
        pqxx::connection c(a);
        pqxx::work w(c);
        w.exec("CREATE TABLE t (v TEXT)");
        w.exec_params("INSERT INTO t VALUES ($1)", "x");
        w.commit();
        EXPECT_EQ(cluster.admin("SELECT count(*) FROM t", c.dbname()), "1");
        // Over TCP the password is asked for.
        std::string wrong = a;
        // Flips the lowest bit of the password's last character: same length, different password.
        wrong[wrong.find('@') - 1] ^= 1;
        EXPECT_THROW(pqxx::connection{wrong}, pqxx::broken_connection);
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(alive(pid));
}

TEST(PgCluster, ATestProgramKilledMidwayLeavesNoClusterRunning)
{
    test::TempDir dir;
    const std::string report = dir.file("where");
    std::vector<std::string> envStrings = {"ZARNEX_PG_CRASH_HELPER=" + report};
    for (char** e = environ; *e; ++e)
        envStrings.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : envStrings)
        env.push_back(e.data());
    env.push_back(nullptr);
    char arg0[] = "pg-crash-helper";
    char* argv[] = {arg0, nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::ifstream in(report);
    std::string folder;
    pid_t pid = 0;
    in >> folder >> pid;
    ASSERT_FALSE(folder.empty());
    ASSERT_GT(pid, 0);
    // The cleanup happens in another process after the child's death, so poll for up to 300 x 100
    // ms = 30 s.
    for (int i = 0; i < 300 && (alive(pid) || fs::exists(folder)); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(fs::exists(folder));
}
