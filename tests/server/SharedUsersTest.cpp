// The users of servers sharing one PostgreSQL store: one table, so a user added, changed or removed through
// any of them is so on every one at once, with what the old entry granted ended everywhere.
#include <sodium.h>

#include <fstream>

#include "ClusterSupport.h"

using namespace zarnexd;
using testsupport::ApiClient;
using testsupport::runZarnexd;

namespace {
struct SharedUsersTest : test::ClusterFixture {
    // `zarnexd ARGS... --data` the data folder of instance `i`, on the shared store.
    testsupport::ProgramResult tool(std::size_t i, std::vector<std::string> args, const std::string& input = {})
    {
        args.insert(args.end(), {"--data", instances[i]->dataFolder(), "--store", url});
        return runZarnexd(args, input);
    }
    bool login(std::size_t i, const std::string& user, const std::string& password)
    {
        return ApiClient(instances[i]->port(), user, password).loggedIn();
    }
};
} // namespace

TEST_F(SharedUsersTest, AUserChangedThroughOneServerIsSoOnEveryServerAtOnce)
{
    startInstances(3);
    auto added = tool(0, {"user", "add", "bea", "--role", "viewer"}, "pw-bea\n");
    ASSERT_EQ(added.exitCode, 0) << added.output;
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(login(i, "bea", "pw-bea")) << "server " << i;
    EXPECT_EQ(tool(2, {"user", "list"}).output, "ann\toperator\nbea\tviewer\n");
    EXPECT_EQ(tool(1, {"user", "add", "bea"}, "other\n").exitCode, 1); // one name, whichever folder

    // A session opened through one server ends on all of them when the password changes through another.
    ApiClient bea(instances[1]->port(), "bea", "pw-bea");
    ASSERT_TRUE(bea.loggedIn());
    ApiClient beaElsewhere(instances[2]->port(), "bea", "pw-bea");
    beaElsewhere.useToken(bea.token());
    ASSERT_EQ(beaElsewhere.get("/api/v1/jobs")["code"], protocol::kSuccess);
    auto changed = tool(2, {"user", "passwd", "bea"}, "new-bea\n");
    ASSERT_EQ(changed.exitCode, 0) << changed.output;
    EXPECT_EQ(bea.get("/api/v1/jobs")["code"], protocol::kNotConnected);
    EXPECT_EQ(beaElsewhere.get("/api/v1/jobs")["code"], protocol::kNotConnected);
    EXPECT_EQ(sql("SELECT count(*) FROM sessions WHERE user_name = 'bea'")[0][0].as<int>(), 0);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(login(i, "bea", "pw-bea")) << "server " << i;
        EXPECT_TRUE(login(i, "bea", "new-bea")) << "server " << i;
    }

    ApiClient again(instances[0]->port(), "bea", "new-bea");
    ASSERT_EQ(tool(1, {"user", "del", "bea"}).exitCode, 0);
    EXPECT_EQ(again.get("/api/v1/jobs")["code"], protocol::kNotConnected);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_FALSE(login(i, "bea", "new-bea")) << "server " << i;
    EXPECT_TRUE(login(0, "ann", "pw-ann"));
}

// A server started on a data folder that still has a user file moves its users into the shared store once,
// keeps the file as a backup and says so in its log.
TEST_F(SharedUsersTest, AServersOldUserFileMovesIntoTheSharedStore)
{
    startInstances(2);
    const std::string data = dir.file("old");
    std::filesystem::create_directory(data);
    char hash[crypto_pwhash_STRBYTES];
    ASSERT_EQ(
        crypto_pwhash_str(hash, "pw-cy", 5, crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE), 0);
    std::ofstream(data + "/users") << "cy:operator:" << hash << "\n";
    ::chmod((data + "/users").c_str(), 0600);
    testsupport::ZarnexdOptions o;
    o.data = data;
    o.arguments = {"--store", url};
    testsupport::ZarnexdProcess old(o);
    ASSERT_TRUE(old.start()) << old.error();
    EXPECT_FALSE(std::filesystem::exists(data + "/users"));
    EXPECT_TRUE(std::filesystem::exists(data + "/users.moved-to-store"));
    // The log is written a moment after its lines are made.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (old.log().find("moved the user file into the store") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(old.log().find("moved the user file into the store"), std::string::npos) << old.log();
    EXPECT_TRUE(ApiClient(old.port(), "cy", "pw-cy").loggedIn());
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_TRUE(login(i, "cy", "pw-cy")) << "server " << i;
}

// Without the store there are no users to manage: the tool says which store it could not reach (never its
// password) and fails, at once.
TEST_F(SharedUsersTest, AStoreThatCannotBeReachedIsRefusedClearly)
{
    const std::string down = "postgresql://zarnex:secret-pw@127.0.0.1:1/none";
    for (std::vector<std::string> args : {std::vector<std::string>{"user", "list"}, {"user", "del", "ann"}}) {
        args.insert(args.end(), {"--data", dir.file("d"), "--store", down});
        auto r = runZarnexd(args);
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find("the users are kept in the job store: "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("127.0.0.1:1"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("secret-pw"), std::string::npos) << r.output;
    }
}

// `init` on a shared store that another data folder initialised already leaves it as it is: no second
// operator, no second set of example jobs.
TEST_F(SharedUsersTest, InitOnAStoreWithUsersChangesNothing)
{
    startInstances(1);
    const auto jobs = [&] { return sql("SELECT count(*) FROM jobs")[0][0].as<int>(); };
    const int before = jobs();
    auto r = runZarnexd({"init", "--data", dir.file("second"), "--store", url});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("has users already; nothing changed"), std::string::npos) << r.output;
    EXPECT_EQ(jobs(), before);
    EXPECT_EQ(tool(0, {"user", "list"}).output, "ann\toperator\n");
}
