#include "server/auth/Users.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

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
