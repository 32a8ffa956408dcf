#include "server/Users.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "TestSupport.h"

using namespace zarnexd;

TEST(Users, AddVerifyAndRefuse)
{
    test::TempDir dir;
    Users users(dir.file("users"));
    EXPECT_EQ(users.add("ann", Role::Operator, "s3cret pass"), "");
    EXPECT_EQ(users.add("vic", Role::Viewer, "view"), "");
    EXPECT_EQ(users.verify("ann", "s3cret pass"), Role::Operator);
    EXPECT_EQ(users.verify("vic", "view"), Role::Viewer);
    EXPECT_FALSE(users.verify("ann", "s3cret pas"));
    EXPECT_FALSE(users.verify("nobody", "view"));
    EXPECT_NE(users.add("ann", Role::Viewer, "x"), "");
    EXPECT_NE(users.add("bad:name", Role::Viewer, "x"), "");
    EXPECT_NE(users.add("", Role::Viewer, "x"), "");
    EXPECT_NE(users.add("eve", Role::Viewer, ""), "");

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
    ASSERT_EQ(tool.add("ann", Role::Operator, "one"), "");
    EXPECT_EQ(server.verify("ann", "one"), Role::Operator);
    ASSERT_EQ(tool.setPassword("ann", "two"), "");
    EXPECT_FALSE(server.verify("ann", "one"));
    EXPECT_EQ(server.verify("ann", "two"), Role::Operator);
    ASSERT_EQ(tool.remove("ann"), "");
    EXPECT_FALSE(server.verify("ann", "two"));
    EXPECT_NE(tool.remove("ann"), "");
}
