#include "server/auth/Users.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "TestSupport.h"
#include "server/store/sqlite/SqliteStore.h"

using namespace zarnexd;

TEST(Users, AddVerifyAndRefuse)
{
    test::TempDir dir;
    SqliteStore store(dir.file("jobs.db"));
    Users users(store.userTable());
    EXPECT_TRUE(users.add("ann", Role::Operator, "s3cret pass").ok());
    EXPECT_TRUE(users.add("vic", Role::Viewer, "view").ok());
    EXPECT_EQ(users.verify("ann", "s3cret pass"), Role::Operator);
    EXPECT_EQ(users.verify("vic", "view"), Role::Viewer);
    EXPECT_FALSE(users.verify("ann", "s3cret pas"));
    EXPECT_FALSE(users.verify("nobody", "view"));
    EXPECT_FALSE(users.add("ann", Role::Viewer, "x").ok());
    EXPECT_FALSE(users.add("bad:name", Role::Viewer, "x").ok());
    EXPECT_FALSE(users.add("", Role::Viewer, "x").ok());
    EXPECT_FALSE(users.add("eve", Role::Viewer, "").ok());
    EXPECT_FALSE(users.setPassword("nobody", "x").ok());
    EXPECT_FALSE(users.remove("nobody").ok());

    // The store holds hashes only.
    SQLite::Database db(dir.file("jobs.db"), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT name, role, hash FROM users ORDER BY name");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "ann");
    EXPECT_EQ(q.getColumn(1).getString(), "operator");
    EXPECT_EQ(q.getColumn(2).getString().rfind("$argon2id$", 0), 0u);
    EXPECT_EQ(q.getColumn(2).getString().find("s3cret"), std::string::npos);
}

// A second opener of the store (as `zarnexd user ...` beside the server) changes users: logins see it at
// once, and the server's listener hears of each user whose entry went or changed, at the next recheck.
TEST(Users, ChangesThroughAnotherOpenerAreSeenAndTold)
{
    test::TempDir dir;
    SqliteStore serverStore(dir.file("jobs.db")), toolStore(dir.file("jobs.db"));
    Users server(serverStore.userTable()), tool(toolStore.userTable());
    std::vector<std::string> told;
    server.onChange([&](const std::string& name) { told.push_back(name); });
    server.recheck();
    EXPECT_FALSE(server.exists("ann"));
    ASSERT_TRUE(tool.add("ann", Role::Operator, "one").ok());
    ASSERT_TRUE(tool.add("bob", Role::Viewer, "bob").ok());
    EXPECT_EQ(server.verify("ann", "one"), Role::Operator);
    std::this_thread::sleep_for(Users::kRecheck);
    server.recheck();
    EXPECT_TRUE(told.empty()); // a new user takes nothing away

    // Tokens a user made end with their old entry, in the same write: no server need be running.
    for (const char* maker : {"ann", "bob", "cid"})
        ASSERT_TRUE(toolStore.addToken(
            {std::string("by-") + maker, std::string("hash-") + maker, Role::Operator, maker, 1, 0, 0}));
    ASSERT_TRUE(tool.setPassword("ann", "two").ok());
    EXPECT_FALSE(server.verify("ann", "one"));
    EXPECT_EQ(server.verify("ann", "two"), Role::Operator);
    ASSERT_TRUE(tool.remove("bob").ok());
    EXPECT_FALSE(server.verify("bob", "bob"));
    std::this_thread::sleep_for(Users::kRecheck);
    server.recheck();
    EXPECT_EQ(told, (std::vector<std::string>{"ann", "bob"}));
    EXPECT_EQ(server.list().size(), 1u);
    const auto tokens = serverStore.tokens();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].name, "by-cid");
}

// The user file of an earlier version moves into the store once: its users log in as before, the file is
// kept under another name, and a name the store has already keeps the store's entry.
TEST(Users, AUserFileMovesIntoTheStoreOnceAndStaysAsABackup)
{
    test::TempDir dir;
    SqliteStore store(dir.file("jobs.db"));
    Users users(store.userTable());
    ASSERT_TRUE(users.add("ann", Role::Viewer, "store-pw").ok());
    // Hashes as the file held them: made here by a throw-away store.
    SqliteStore other(dir.file("other.db"));
    Users maker(other.userTable());
    ASSERT_TRUE(maker.add("ann", Role::Operator, "file-pw").ok());
    ASSERT_TRUE(maker.add("bob", Role::Viewer, "bob-pw").ok());
    const std::string path = dir.file("users");
    {
        std::ofstream out(path);
        for (const auto& u : other.users())
            out << u.name << ":" << toString(u.role) << ":" << u.hash << "\n";
        out << "broken line\n";
    }
    const std::string text = [&] {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();

    EXPECT_EQ(Users::moveFile(path, store.userTable()), 1); // bob
    EXPECT_FALSE(std::filesystem::exists(path));
    std::ifstream backup(Users::movedName(path));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(backup), {}), text);
    EXPECT_EQ(users.verify("bob", "bob-pw"), Role::Viewer);
    EXPECT_EQ(users.verify("ann", "store-pw"), Role::Viewer);
    EXPECT_FALSE(users.verify("ann", "file-pw"));
    EXPECT_EQ(Users::moveFile(path, store.userTable()), 0); // nothing left to move

    // A file that cannot be read is not taken for one without users: the move stops, and says why.
    if (::geteuid() != 0) {
        std::ofstream(path) << "carl:viewer:x\n";
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        EXPECT_THROW(Users::moveFile(path, store.userTable()), std::runtime_error);
        EXPECT_TRUE(std::filesystem::exists(path));
    }
}
