#include "server/auth/Users.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "TestSupport.h"

using namespace zarnexd;

TEST(Users, AddVerifyAndRefuse)
{
    test::TempDir dir;
    Users users(dir.file("users"));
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

    // The file holds hashes only and is private.
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("users").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(dir.file("users"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_NE(text.find("ann:operator:$argon2id$"), std::string::npos);
}

TEST(Users, ChangesByAnotherProcessAreSeen)
{
    test::TempDir dir;
    Users server(dir.file("users"));
    Users tool(dir.file("users")); // as `zarnexd user ...` would
    EXPECT_FALSE(server.exists("ann"));
    ASSERT_TRUE(tool.add("ann", Role::Operator, "one").ok());
    EXPECT_EQ(server.verify("ann", "one"), Role::Operator);
    ASSERT_TRUE(tool.setPassword("ann", "two").ok());
    EXPECT_FALSE(server.verify("ann", "one"));
    EXPECT_EQ(server.verify("ann", "two"), Role::Operator);
    ASSERT_TRUE(tool.remove("ann").ok());
    EXPECT_FALSE(server.verify("ann", "two"));
    EXPECT_FALSE(tool.remove("ann").ok());
}

// The stamps that say the file changed include its status change time: a chown or chmod alone (as an operator
// mending the file's owner does) is seen, and the file read again.
TEST(Users, AFileChangedInPlaceWithItsTimesPutBackIsReadAgain)
{
    test::TempDir dir;
    const std::string path = dir.file("users");
    Users tool(path);
    ASSERT_TRUE(tool.add("ann", Role::Operator, "one").ok());
    ASSERT_TRUE(tool.add("bob", Role::Operator, "two").ok());
    Users server(path);
    ASSERT_EQ(server.list().size(), 2u);
    // Same size, same inode, same modification time: only the status change time moves.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string text;
    {
        std::ifstream in(path);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto at = text.find("bob:operator:");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 13, "bob:viewer  :"); // a role the file does not know: the line is skipped
    std::fstream(path, std::ios::in | std::ios::out) << text;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    std::this_thread::sleep_for(Users::kRecheck);
    EXPECT_EQ(server.list().size(), 1u);
}
