#pragma once
// A real single-node Slurm cluster for tests: munged with a key of its own, slurmctld and slurmd, each in
// the foreground under this process, on a configuration written into a private folder (free loopback
// ports, state and spool in the folder, proctrack/linuxproc, no accounting). Nothing of a system Slurm or
// munge is used or touched: the commands reach this cluster through SLURM_CONF in their own environment.
//
// Needs root (slurmd starts jobs as their users). Everything is stopped when the object goes, the jobs'
// processes included; the daemons also die with the test program (parent-death signal) if it is killed.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "server/core/Result.h"

namespace zarnexd::test {

class SlurmCluster {
public:
    // Starts the daemons and waits (at most `bound`) until sinfo shows the node idle; the error carries
    // the ends of the daemons' logs.
    static Result<std::unique_ptr<SlurmCluster>> start(std::chrono::seconds bound = std::chrono::seconds(60));
    ~SlurmCluster();
    SlurmCluster(const SlurmCluster&) = delete;
    SlurmCluster& operator=(const SlurmCluster&) = delete;

    const std::string& conf() const { return conf_; } // the SLURM_CONF of this cluster
    const std::string& folder() const { return dir_.path(); }
    const std::string& node() const { return node_; }
    std::string partition() const { return "debug"; }
    // The test program's environment with this cluster's SLURM_CONF.
    std::vector<std::string> environment() const;
    // The last lines of each daemon's log, for failure messages.
    std::string logs() const;

private:
    SlurmCluster() = default;
    static Result<std::unique_ptr<SlurmCluster>> startOnce(std::chrono::seconds bound);
    Status launch(const std::string& name, std::vector<std::string> argv);
    Status waitIdle(std::chrono::seconds bound);
    void stop();

    struct Daemon {
        std::string name;
        pid_t pid = -1;
    };
    TempDir dir_;
    std::string conf_;
    std::string node_;
    std::vector<Daemon> daemons_; // in start order; stopped in reverse
};

// A test suite on one cluster, started before its first test and stopped after its last; a cluster that
// cannot start fails every test with why.
class SlurmSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto c = SlurmCluster::start();
        if (!c)
            startError_ = new std::string(c.error().message);
        else
            cluster_ = c->release();
    }
    static void TearDownTestSuite()
    {
        delete cluster_;
        cluster_ = nullptr;
        delete startError_;
        startError_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(cluster_) << *startError_; }

    inline static SlurmCluster* cluster_ = nullptr;
    inline static std::string* startError_ = nullptr;
};

} // namespace zarnexd::test
