// The help command of the main window: the request it makes of the help engine.
#include <gtest/gtest.h>

#include "platform/HelpEngine.h"
#include "tests/exec/ExecFixture.h"

namespace {

class HelpTest : public ::testing::Test, public exectest::ExecFixture {};

TEST_F(HelpTest, AsksTheHelpEngineForTheQuorFunctionsTopic)
{
    host.ShowStatus(shell::vbHourglass, QStringLiteral("left as it was"));
    commands.Command_AdvancedJobs_Click();

    ASSERT_EQ(platform.helpRequests.size(), 1u);
    const testsupport::HelpRequest& request = platform.helpRequests[0];
    EXPECT_EQ(request.owner, &window);
    EXPECT_EQ(request.helpFile, QByteArray(R"(C:\Program Files\Zarnex Scheduler 2.0\Zarnex.hlp)"));
    EXPECT_EQ(request.command, 258u);
    // JI, a grave accent, the path with every backslash doubled, an apostrophe, a comma, the context string
    // quoted the same way, and the closing parenthesis.
    EXPECT_EQ(request.data,
              QByteArray(R"(JI(`C:\\Program Files\\Zarnex Scheduler 2.0\\Zarnex.hlp',`IDH_QUOR_FUNCTIONS'))"));

    EXPECT_EQ(host.statusText(), QStringLiteral("left as it was"));
    EXPECT_EQ(host.pointer(), shell::vbHourglass);
    EXPECT_TRUE(component.calls().empty());
    EXPECT_TRUE(platform.boxes.empty());
    EXPECT_TRUE(platform.modalsShown.empty());
}

} // namespace
