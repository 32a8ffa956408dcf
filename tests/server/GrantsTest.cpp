// Roles on folders: the patterns, and the check every route that touches a job makes against the folder of
// that job, for users with no role of their own or a role below the one a route needs.
#include "server/auth/Grants.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ServerConfig.h"
#include "protocol/Protocol.h"
#include "server/Server.h"

using namespace zarnexd;
using json = nlohmann::json;

TEST(GrantPatternTest, MatchesTheFolderOrTheFoldersBelowIt)
{
    struct Case {
        const char* pattern;
        const char* folder;
        bool matches;
    };
    for (const Case& c : std::initializer_list<Case>{{"Finance", "Finance", true},
                                                     {"Finance", "Finance/Payroll", false},
                                                     {"Finance", "Finances", false},
                                                     {"Finance/*", "Finance/Payroll", true},
                                                     {"Finance/*", "Finance/Payroll/2027", true},
                                                     {"Finance/*", "Finance", false},
                                                     {"Finance/*", "Finance2/x", false},
                                                     {"*", "", true},
                                                     {"*", "Ops", true}})
        EXPECT_EQ(Grants::matches(c.pattern, c.folder), c.matches) << c.pattern << " on " << c.folder;
    for (const char* bad : {"", "Fin*", "*/x", "/*", "a\nb", "Finance/**"})
        EXPECT_FALSE(Grants::checkPattern(bad)) << bad;
    for (const char* bad : {"", "@", "a b", "token x"})
        EXPECT_FALSE(Grants::checkWho(bad)) << bad;
    EXPECT_TRUE(Grants::checkWho("@cn=ops,ou=groups,dc=example,dc=org"));
}

namespace {
struct FolderRightsTest : ::testing::Test {
    test::TempDir dir;
    Server server{test::serverConfig(dir)};
    Api& api = server.api();
    std::string finance, ops; // a job in Finance/Payroll, one in Ops

    struct Answer {
        int status;
        json body;
        std::int32_t code() const { return body.value("code", 0); }
    };
    Answer call(const std::string& method, const std::string& target, const std::string& auth,
                const std::string& body = {})
    {
        HttpResponse r = api.handle({method, target, body, "Bearer " + auth, "127.0.0.1"});
        return {r.status, json::parse(r.body)};
    }
    std::string session(const std::string& user, Role role) { return *server.sessions().open(user, role); }
    std::string op = session("ann", Role::Operator);
    std::string create(const std::string& definition, const std::string& auth)
    {
        return call("POST", "/api/v1/jobs", auth, json{{"definition", definition}}.dump()).body.value("id", "");
    }
    void grant(const std::string& who, const std::string& pattern, const std::string& role)
    {
        auto a = call("POST", "/api/v1/grants", op, json{{"who", who}, {"pattern", pattern}, {"role", role}}.dump());
        ASSERT_EQ(a.code(), protocol::kSuccess) << a.body;
    }
    void SetUp() override
    {
        finance = create("NAME = pay\nFOLDER_NAME = Finance/Payroll\nCOMMAND = true", op);
        ops = create("NAME = backup\nFOLDER_NAME = Ops\nCOMMAND = true", op);
        ASSERT_FALSE(finance.empty());
        ASSERT_FALSE(ops.empty());
    }
    std::vector<std::string> listed(const std::string& auth)
    {
        std::vector<std::string> ids;
        const json jobs = call("GET", "/api/v1/jobs?columns=DISABLED", auth).body["jobs"];
        for (const auto& j : jobs)
            ids.push_back(j["id"]);
        return ids;
    }
};
} // namespace

// A user with no role of their own and operator on Finance/*: drives the jobs there, is refused (403, the
// usual failure body) every route on a job elsewhere and every route of the whole server, and sees only
// what they may in the lists.
TEST_F(FolderRightsTest, AFolderOperatorDrivesItsFolderOnly)
{
    grant("fay", "Finance/*", "operator");
    const std::string fay = session("fay", Role::None);
    EXPECT_EQ(call("POST", "/api/v1/jobs/" + finance + "/disable", fay).code(), protocol::kSuccess);
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + finance + "/properties/DISABLED", op).body["value"], "Y");
    const std::string run = call("POST", "/api/v1/jobs/" + finance + "/run", fay, R"({"wait":true})").body["run_id"];
    EXPECT_EQ(call("GET", "/api/v1/runs/" + run, fay).code(), protocol::kSuccess);

    const std::string opsRun = call("POST", "/api/v1/jobs/" + ops + "/run", op, R"({"wait":true})").body["run_id"];
    for (auto [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"POST", "/api/v1/jobs/" + ops + "/disable"},
                                                          {"GET", "/api/v1/jobs/" + ops},
                                                          {"GET", "/api/v1/jobs/" + ops + "/properties/NAME"},
                                                          {"PUT", "/api/v1/jobs/" + ops + "/properties/NAME"},
                                                          {"DELETE", "/api/v1/jobs/" + ops},
                                                          {"GET", "/api/v1/jobs/" + ops + "/log"},
                                                          {"GET", "/api/v1/runs/" + opsRun},
                                                          {"POST", "/api/v1/runs/" + opsRun + "/cancel"},
                                                          {"POST", "/api/v1/commands"},
                                                          {"GET", "/api/v1/tokens"},
                                                          {"GET", "/api/v1/grants"}}) {
        auto a = call(method, target, fay, R"({"value":"x","command":"true"})");
        EXPECT_EQ(a.status, 403) << method << " " << target;
        EXPECT_EQ(a.code(), protocol::kAccessDenied) << method << " " << target;
        EXPECT_NE(a.body.value("error", "").find("fay"), std::string::npos) << a.body;
    }
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + ops + "/properties/DISABLED", op).body["value"], "");

    EXPECT_EQ(listed(fay), std::vector<std::string>{finance});
    EXPECT_EQ(listed(op), (std::vector<std::string>{finance, ops}));
    auto runs = call("GET", "/api/v1/runs", fay).body["runs"];
    ASSERT_EQ(runs.size(), 1u) << runs;
    EXPECT_EQ(runs[0]["id"], run);
    // A job that does not exist is answered as for anyone.
    EXPECT_EQ(call("GET", "/api/v1/jobs/999", fay).code(), protocol::kNoSuchJob);
}

// A grant raises a role, never lowers it: a global viewer with operator on Finance/* changes jobs there,
// still reads every job, and changes none elsewhere; a global operator needs no grant at all.
TEST_F(FolderRightsTest, TheHigherOfTheGlobalRoleAndTheGrantsHolds)
{
    grant("vic", "Finance/*", "operator");
    grant("ann", "Ops", "viewer");
    const std::string vic = session("vic", Role::Viewer);
    EXPECT_EQ(call("POST", "/api/v1/jobs/" + finance + "/disable", vic).code(), protocol::kSuccess);
    EXPECT_EQ(call("POST", "/api/v1/jobs/" + ops + "/disable", vic).status, 403);
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + ops, vic).code(), protocol::kSuccess);
    EXPECT_EQ(listed(vic), (std::vector<std::string>{finance, ops}));
    EXPECT_EQ(call("POST", "/api/v1/jobs/" + ops + "/disable", op).code(), protocol::kSuccess);
}

// A job moves only with the right on both folders, and is created only where one is an operator.
TEST_F(FolderRightsTest, MovingAndCreatingNeedOperatorOnEachFolder)
{
    grant("fay", "Finance/*", "operator");
    grant("fay", "Ops", "viewer");
    const std::string fay = session("fay", Role::None);
    auto move = [&](const std::string& id, const std::string& to) {
        return call("PUT", "/api/v1/jobs/" + id + "/properties/FOLDER_NAME", fay, json{{"value", to}}.dump());
    };
    auto folderOf = [&](const std::string& id) {
        return call("GET", "/api/v1/jobs/" + id + "/properties/FOLDER_NAME", op).body["value"];
    };
    EXPECT_EQ(move(finance, "Ops").status, 403);   // viewer only on the new folder
    EXPECT_EQ(move(ops, "Finance/x").status, 403); // viewer only on the old one
    EXPECT_EQ(folderOf(finance), "Finance/Payroll");
    EXPECT_EQ(folderOf(ops), "Ops");
    // The same through a whole new definition.
    auto replaced = call("PUT", "/api/v1/jobs/" + finance, fay,
                         json{{"definition", "NAME = pay\nFOLDER_NAME = Ops\nCOMMAND = true"}}.dump());
    EXPECT_EQ(replaced.status, 403);
    EXPECT_EQ(folderOf(finance), "Finance/Payroll");

    grant("fay", "Ops", "operator");
    EXPECT_EQ(move(finance, "Ops").code(), protocol::kSuccess);
    EXPECT_EQ(folderOf(finance), "Ops");

    EXPECT_FALSE(create("NAME = new\nFOLDER_NAME = Finance/Tax\nCOMMAND = true", fay).empty());
    auto elsewhere = call("POST", "/api/v1/jobs", fay, json{{"definition", "NAME = new\nCOMMAND = true"}}.dump());
    EXPECT_EQ(elsewhere.status, 403); // no folder: no grant matches but *
    EXPECT_EQ(listed(op).size(), 3u);
}

// A user with no role logs in only while a grant names them; whoami shows their grants; the grant routes
// refuse what is not a grant.
TEST_F(FolderRightsTest, AUserWithoutARoleLogsInThroughGrantsOnly)
{
    ASSERT_TRUE(server.users().add("fay", Role::None, "fay-pw").ok());
    auto login = [&] {
        HttpResponse r = api.handle({"POST", "/api/v1/sessions", R"({"user":"fay","password":"fay-pw"})", "", "::1"});
        return json::parse(r.body);
    };
    EXPECT_EQ(login()["code"], protocol::kLoginRefused);
    grant("fay", "Finance/*", "viewer");
    auto in = login();
    ASSERT_EQ(in["code"], protocol::kSuccess) << in;
    EXPECT_EQ(in["role"], "none");
    auto me = call("GET", "/api/v1/sessions/current", in["token"]);
    EXPECT_EQ(me.body["user"], "fay");
    EXPECT_EQ(me.body["grants"], json::parse(R"([{"who":"fay","pattern":"Finance/*","role":"viewer"}])"));
    EXPECT_EQ(call("POST", "/api/v1/jobs/" + finance + "/disable", in["token"]).status, 403);

    for (const char* body :
         {R"({"who":"fay","pattern":"Fin*","role":"viewer"})", R"({"who":"fay","pattern":"Ops","role":"none"})",
          R"({"who":"a b","pattern":"Ops","role":"viewer"})", R"({"who":"fay","role":"viewer"})"})
        EXPECT_GE(call("POST", "/api/v1/grants", op, body).status, 400) << body;
    EXPECT_EQ(call("DELETE", "/api/v1/grants?who=fay&pattern=Finance%2F%2A", op).code(), protocol::kSuccess);
    EXPECT_EQ(call("DELETE", "/api/v1/grants?who=fay&pattern=Finance%2F%2A", op).code(), protocol::kInvalidValue);
    EXPECT_TRUE(call("GET", "/api/v1/grants", op).body["grants"].empty());
    EXPECT_EQ(login()["code"], protocol::kLoginRefused);
}
