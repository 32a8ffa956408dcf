// The Slurm engine against a real single-node cluster started by the test itself.
#include <gtest/gtest.h>

#include "SlurmCluster.h"
#include "server/Tool.h"

namespace zarnexd::test {
namespace {
using namespace std::chrono_literals;

class SlurmEngineTest : public ::testing::Test {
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

    static SlurmCluster* cluster_;
    static std::string* startError_;
};
SlurmCluster* SlurmEngineTest::cluster_ = nullptr;
std::string* SlurmEngineTest::startError_ = nullptr;

TEST_F(SlurmEngineTest, ClusterRunsABatchJob)
{
    auto sbatch = findProgram("sbatch");
    ASSERT_TRUE(sbatch) << sbatch.error().message;
    auto r = runTool({{*sbatch, "--parsable", "--wrap=true", "--output=/dev/null"}, cluster_->environment(), 20s});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exitCode, 0) << r->err;
}

} // namespace
} // namespace zarnexd::test
