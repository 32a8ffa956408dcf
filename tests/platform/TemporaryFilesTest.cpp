// The viewer's temporary files go however the program ends: exit() and the ending signals, each in a
// child process of its own.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/TemporaryFiles.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

struct Ending {
    const char* what;
    int signal; // 0: exit(3)
};

class TemporaryFilesAtEnd : public ::testing::TestWithParam<Ending> {};

// The child names a page in a folder of its own, writes it and ends; the page and its folder are gone
// afterwards, and the signal still ends the program as it would have.
TEST_P(TemporaryFilesAtEnd, TheFileAndItsFolderGo)
{
    const Ending& e = GetParam();
    testsupport::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string folder = dir.file("viewer");
    const std::string page = folder + "/joblog.htm";
    auto run = [&] {
        fs::create_directory(folder);
        platform::TemporaryFiles::removeAtProgramEnd();
        if (!platform::TemporaryFiles::add(QString::fromStdString(page)))
            std::_Exit(10);
        std::ofstream(page) << "<html>log</html>";
        if (!fs::exists(page))
            std::_Exit(11);
        if (e.signal != 0)
            std::raise(e.signal);
        std::exit(3);
    };
    if (e.signal != 0)
        EXPECT_EXIT(run(), ::testing::KilledBySignal(e.signal), "") << e.what;
    else
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(3), "") << e.what;
    EXPECT_FALSE(fs::exists(page)) << e.what;
    EXPECT_FALSE(fs::exists(folder)) << e.what;
}

INSTANTIATE_TEST_SUITE_P(Endings, TemporaryFilesAtEnd,
                         ::testing::Values(Ending{"exit", 0}, Ending{"SIGTERM", SIGTERM}, Ending{"SIGINT", SIGINT},
                                           Ending{"SIGHUP", SIGHUP}, Ending{"SIGQUIT", SIGQUIT}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.what); });

TEST(TemporaryFiles, RemoveAllLeavesAFolderThatHoldsOtherFiles)
{
    testsupport::TempDir dir;
    const std::string page = dir.file("joblog.htm");
    const std::string other = dir.file("other");
    std::ofstream(other) << "x";
    ASSERT_TRUE(platform::TemporaryFiles::add(QString::fromStdString(page)));
    std::ofstream(page) << "log";
    EXPECT_EQ(platform::TemporaryFiles::remove(QString::fromStdString(page)), 0);
    EXPECT_FALSE(fs::exists(page));
    // Made again under the same name: still covered.
    std::ofstream(page) << "log";
    platform::TemporaryFiles::removeAll();
    EXPECT_FALSE(fs::exists(page));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(platform::TemporaryFiles::remove(QString::fromStdString(page)), 0) << "a file already gone";
}

} // namespace
