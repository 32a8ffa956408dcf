// The API over each store backend, where the two must answer alike: texts with a NUL refused before any
// store sees them, passwords sealed in the store and never shown.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <iterator>

#include "PgCluster.h"
#include "StoreBackends.h"
#include "ServerConfig.h"
#include "TestSupport.h"
#include "protocol/Protocol.h"
#include "server/Server.h"

using namespace zarnexd;
using json = nlohmann::json;

namespace {
using test::Backend;
using test::kBackends;

ServerConfig configOn(const test::TempDir& dir, const std::string& store)
{
    ServerConfig c = test::serverConfig(dir);
    c.store = store;
    c.secretBox = *SecretBox::load(dir.file("secrets.key"), true);
    return c;
}

// The members are initialised in the order they stand: the location needs the folder, and the
// server needs both, so they must not be reordered. Each test gets a fresh object and with it its
// own store and server.
struct StoreApiTest : ::testing::TestWithParam<Backend> {
    test::TempDir dir;
    std::string location = GetParam().location(dir);
    Server server{configOn(dir, location)};
    std::string op;

    void SetUp() override
    {
        ASSERT_TRUE(server.users().add("ann", Role::Operator, "ann-pw").ok());
        // Opens the session directly, without a login request; call() sends this header each time.
        op = "Bearer " + *server.sessions().open("ann", Role::Operator);
    }
    std::pair<int, json> call(const std::string& method, const std::string& target, const std::string& body = {})
    {
        HttpResponse r = server.api().handle({method, target, body, op, "127.0.0.1"});
        // Parsing without exceptions: a body that isn't JSON comes back as a discarded value
        // rather than throwing here.
        return {r.status, json::parse(r.body, nullptr, false)};
    }
    std::string create(const std::string& definition)
    {
        auto [status, body] = call("POST", "/api/v1/jobs", json{{"definition", definition}}.dump());
        EXPECT_EQ(body.value("code", 0), protocol::kSuccess) << body.dump();
        return body.value("id", "");
    }
};

// Names each instance after its backend, as in Backends/StoreApiTest.X/Sqlite. GoogleTest wants
// such names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, StoreApiTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& info) { return info.param.name; });
} // namespace

TEST_P(StoreApiTest, ATextWithANulIsRefusedAloneWhateverTheStore)
{
    const std::string id = create("NAME = kept\r\nCOMMAND = echo safe\r\n");
    const std::string nul = std::string("echo a") + '\0' + "; rm -rf /tmp/x";
    struct Case {
        const char* what;
        std::string method, target, body;
    };
    // Covers each way a text comes in here: a new definition, a replacement, one property, a
    // password and a shell command. The PUTs aim at the job made above, so the checks after the
    // loop can tell whether a refused one still changed it.
    const Case cases[] = {
        {"a job's definition", "POST", "/api/v1/jobs", json{{"definition", "NAME = n\r\nCOMMAND = " + nul}}.dump()},
        {"a definition replacing a job", "PUT", "/api/v1/jobs/" + id,
         json{{"definition", "NAME = kept\r\nCOMMAND = " + nul}}.dump()},
        {"one property", "PUT", "/api/v1/jobs/" + id + "/properties/COMMAND", json{{"value", nul}}.dump()},
        {"a password", "PUT", "/api/v1/jobs/" + id + "/properties/JOB_PASSWORD",
         json{{"value", std::string("p") + '\0'}}.dump()},
        {"a shell command", "POST", "/api/v1/commands", json{{"command", nul}}.dump()},
    };
    for (const auto& c : cases) {
        auto [status, body] = call(c.method, c.target, c.body);
        EXPECT_EQ(status, 422) << c.what << ": " << body.dump();
        EXPECT_EQ(body.value("code", 0), protocol::kInvalidValue) << c.what;
        // The message must name the NUL, so a refusal of the same code for another reason doesn't
        // pass.
        EXPECT_NE(body.value("error", "").find("NUL"), std::string::npos) << c.what << ": " << body.dump();
    }
    // Nothing of them was kept: the job is as it was, and it is the only one.
    auto [status, job] = call("GET", "/api/v1/jobs/" + id);
    EXPECT_EQ(job["properties"]["COMMAND"], "echo safe");
    EXPECT_EQ(job["properties"]["JOB_PASSWORD"], "");
    auto [listStatus, list] = call("GET", "/api/v1/jobs");
    // A count of 1 shows that the refused POST left no second job behind.
    EXPECT_EQ(list["jobs"].size(), 1u) << list.dump();
}

TEST_P(StoreApiTest, APasswordIsShownMaskedAndKeptSealed)
{
    // One password comes in with the definition and the other through the property's own address,
    // so both ways are tested. They share the start "pw-Ms9q", so one search finds either.
    const std::string id = create("NAME = mail\r\nCOMMAND = true\r\nMSG_PASSWORD = pw-Ms9q-mail\r\n");
    auto [s1, set] =
        call("PUT", "/api/v1/jobs/" + id + "/properties/JOB_PASSWORD", json{{"value", "pw-Ms9q-job"}}.dump());
    ASSERT_EQ(set.value("code", 0), protocol::kSuccess) << set.dump();
    auto [s2, job] = call("GET", "/api/v1/jobs/" + id);
    // The mask is eight stars for a password of 12 characters and for one of 11, so it doesn't
    // give the length away. PASSWORD, which was not set, reads empty and not masked.
    EXPECT_EQ(job["properties"]["MSG_PASSWORD"], "********");
    EXPECT_EQ(job["properties"]["JOB_PASSWORD"], "********");
    EXPECT_EQ(job["properties"]["PASSWORD"], "");
    auto [s3, one] = call("GET", "/api/v1/jobs/" + id + "/properties/JOB_PASSWORD");
    EXPECT_EQ(one.dump().find("pw-Ms9q"), std::string::npos) << one.dump();
    // The store gives them back as they were given, and keeps them sealed.
    EXPECT_EQ(server.store().property(std::stoll(id), "JOB_PASSWORD"), "pw-Ms9q-job");
    // Looks beneath the store at what is really kept. For SQLite that is the raw bytes of the
    // database and of its -wal file, as a recent commit may still be in the log alone. For
    // PostgreSQL it is the two columns, read by SQL from the database named after the last '/' of
    // the location.
    const std::string stored = std::string(GetParam().name) == "Sqlite"
                                   ? [&] {
                                         std::ifstream in(location, std::ios::binary), wal(location + "-wal");
                                         return std::string(std::istreambuf_iterator<char>(in), {}) +
                                                std::string(std::istreambuf_iterator<char>(wal), {});
                                     }()
                                   : test::PgCluster::shared().admin(
                                         "SELECT \"JOB_PASSWORD\" || \"MSG_PASSWORD\" FROM jobs",
                                         location.substr(location.rfind('/') + 1));
    EXPECT_EQ(stored.find("pw-Ms9q"), std::string::npos);
}
