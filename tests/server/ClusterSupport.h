#pragma once
// Several real zarnexd on one PostgreSQL database: each instance a process of the binary (tests/support's
// harness) with a data folder of its own (its user file and lock) and `--store URL`, started on a free port and
// killed at will.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "PgCluster.h"
#include "TestSupport.h"
#include "tests/support/ApiClient.h"
#include "tests/support/ZarnexdProcess.h"

namespace zarnexd::test {

using json = nlohmann::json;
using testsupport::runZarnexd;

// Live (non-zombie) processes whose command line is exactly `cmdline` (its arguments each ended by NUL).
inline int countCommand(const std::string& cmdline)
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmd = zarnexd::readProcFile(e.path() / "cmdline");
        std::string stat = zarnexd::readProcFile(e.path() / "stat");
        auto rp = stat.rfind(')');
        if (cmd == cmdline && rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] != 'Z')
            ++n;
    }
    return n;
}

// One zarnexd on the shared store, which has user "ann" (password "pw-ann"): added through the first instance.
class Instance : public testsupport::ZarnexdProcess {
public:
    // `environment`: the whole environment of the server; unset: this process's.
    Instance(const std::string& data, std::vector<std::string> storeArgs,
             std::optional<std::vector<std::string>> environment = std::nullopt)
        : ZarnexdProcess(options(data, std::move(storeArgs), std::move(environment)))
    {
        EXPECT_TRUE(addUser("ann", "pw-ann") || error().find("already exists") != std::string::npos) << error();
        start();
    }
    // Started again after a kill; a failed start is the test's failure.
    void start() { ASSERT_TRUE(ZarnexdProcess::start()) << error(); }

private:
    static testsupport::ZarnexdOptions options(const std::string& data, std::vector<std::string> storeArgs,
                                               std::optional<std::vector<std::string>> environment)
    {
        testsupport::ZarnexdOptions o;
        o.data = data;
        o.arguments = std::move(storeArgs);
        o.environment = std::move(environment);
        return o;
    }
};

// A login as ann on one instance, and the calls the tests make.
struct Client : testsupport::ApiClient {
    explicit Client(int port) : ApiClient(port, "ann", "pw-ann") {}
};

// Three instances on a fresh database of the test program's cluster.
struct ClusterFixture : ::testing::Test {
    TempDir dir;
    std::string url = PgCluster::shared().createDatabase();
    std::vector<std::unique_ptr<Instance>> instances;

    void startInstances(int n = 3)
    {
        for (int i = static_cast<int>(instances.size()), end = i + n; i < end; ++i)
            instances.push_back(std::make_unique<Instance>(dir.file("data" + std::to_string(i)),
                                                           std::vector<std::string>{"--store", url}));
    }
    // A statement on the shared database; answers the rows.
    pqxx::result sql(const std::string& statement)
    {
        pqxx::connection c(url);
        pqxx::nontransaction w(c);
        return w.exec(statement);
    }
};

} // namespace zarnexd::test
