/*
 * Checks how a window host runs component calls by name and turns their outcome into status text,
 * pointer shape and message boxes. The fixture joins the host to a scripted component and a
 * recording platform: a test queues an answer, invokes the method, calls reportFailure and
 * compares what the platform recorded. reportFailure is given only the start of the message and
 * takes the code from the last invoke, so the call has to come first.
 */
#include <QStatusBar>
#include <QWidget>
#include <gtest/gtest.h>

#include "remote/Errors.h"
#include "remote/ProgId.h"
#include "remote/Registry.h"
#include "shell/WindowHost.h"
#include "tests/support/FakeComponent.h"
#include "tests/support/FakePlatform.h"

namespace {

struct HostFixture : ::testing::Test {
    QWidget window;
    QStatusBar* status = new QStatusBar(&window);
    testsupport::FakePlatform platform;
    testsupport::FakeComponent fake;
    // Declared last because it is built on the window, the status bar and the platform; it is
    // therefore destroyed first, while the fake that its component calls into still exists.
    shell::WindowHost host{window, *status, platform};

    void loadComponent()
    {
        // The fake registered its factory on construction, so creating by ProgID gives an object
        // that forwards to it.
        host.setComponent(std::make_unique<remote::Object>(remote::create(remote::kRemoteControlProgId).object));
    }
};

TEST_F(HostFixture, ShowStatusSetsPointerThenTextAndTheLastCallWins)
{
    host.ShowStatus(shell::vbHourglass, QStringLiteral("Disabling job..."));
    EXPECT_EQ(window.cursor().shape(), Qt::WaitCursor);
    host.ShowStatus(shell::vbArrow, QStringLiteral("Job has been disabled"));
    EXPECT_EQ(window.cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(host.statusText(), QStringLiteral("Job has been disabled"));
}

TEST_F(HostFixture, FailureReportPutsTheCodeInItsSignPosition)
{
    loadComponent();
    // A code that is not negative gets a space where the minus would stand: the prefix ends in one
    // space, so 1 follows two spaces and -1 follows one. The lowest value is written as a
    // subtraction because 2147483648 does not fit an int before the minus applies.
    struct Case {
        std::int32_t code;
        const char* line;
    } cases[] = {
        {0, "DisableJob Error:  0"},
        {1, "DisableJob Error:  1"},
        {2, "DisableJob Error:  2"},
        {-1, "DisableJob Error: -1"},
        {2147483647, "DisableJob Error:  2147483647"},
        {-2147483647 - 1, "DisableJob Error: -2147483648"},
    };
    for (const Case& c : cases) {
        platform.boxes.clear();
        fake.answerCode("DisableJob", c.code, "job is locked");
        remote::Args args{std::string("12")};
        EXPECT_EQ(host.invoke("DisableJob", args), c.code);
        EXPECT_EQ(host.lastResult(), c.code);
        host.reportFailure(QStringLiteral("DisableJob Error: "));
        ASSERT_EQ(platform.boxes.size(), 1u);
        const testsupport::ShownBox& box = platform.boxes[0];
        EXPECT_EQ(box.text, QString::fromLatin1(c.line) + QStringLiteral("\r\njob is locked"));
        EXPECT_TRUE(box.title.isNull()) << "no title of its own";
        EXPECT_EQ(box.buttons, platform::Buttons::Ok);
        EXPECT_EQ(box.icon, platform::Icon::None);
    }
}

TEST_F(HostFixture, FailureReportReadsLastErrorTwiceInOrderAndShowsItFirstOnTheStatusLine)
{
    loadComponent();
    fake.answerCode("EnableJob", -1);
    fake.queueLastErrors({"first read", "second\r\nread"});
    remote::Args args{std::string("7")};
    host.invoke("EnableJob", args);
    // Set after the call, so the arrow seen while the box is open has to come from reportFailure.
    host.ShowStatus(shell::vbHourglass, QStringLiteral("Enabling job..."));
    QString statusDuringBox;
    Qt::CursorShape pointerDuringBox{};
    // Captures the state from inside messageBox, as a look after reportFailure returns would not
    // prove what stood behind the box.
    platform.onBox = [&](const testsupport::ShownBox&) {
        statusDuringBox = host.statusText();
        pointerDuringBox = window.cursor().shape();
    };
    host.reportFailure(QStringLiteral("EnableJob Error: "));
    EXPECT_EQ(fake.lastErrorReads(), 2);
    EXPECT_EQ(statusDuringBox, QStringLiteral("first read"));
    EXPECT_EQ(pointerDuringBox, Qt::ArrowCursor);
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(platform.boxes[0].text, QStringLiteral("EnableJob Error: -1\r\nsecond\r\nread"));
}

TEST_F(HostFixture, EmptyLastErrorEndsTheMessageWithTheLineBreak)
{
    loadComponent();
    fake.answerCode("RunJob", 0, "");
    remote::Args args{std::string("7"), false};
    host.invoke("RunJob", args);
    host.reportFailure(QStringLiteral("RunJob Error: "));
    // QString compares null and empty as equal, so either passes here.
    EXPECT_EQ(host.statusText(), QString());
    EXPECT_EQ(platform.boxes.at(0).text, QStringLiteral("RunJob Error:  0\r\n"));
}

TEST_F(HostFixture, ARaisedFailureComesBackAsACodeWithItsText)
{
    loadComponent();
    testsupport::Answer raise;
    raise.raise = true;
    raise.raiseCode = remote::kMemberNotFound;
    // The fake throws before it stores a LastError, so this text can reach the box only with the
    // exception.
    raise.lastError = "Unknown name: DisableJob";
    fake.answer("DisableJob", raise);
    remote::Args args{std::string("1")};
    EXPECT_EQ(host.invoke("DisableJob", args), remote::kMemberNotFound);
    host.reportFailure(QStringLiteral("DisableJob Error: "));
    EXPECT_EQ(platform.boxes.at(0).text, QStringLiteral("DisableJob Error: -2147352573\r\nUnknown name: DisableJob"));
    EXPECT_EQ(fake.lastErrorReads(), 0) << "the text of a raised failure is the wrapper's own";
}

TEST_F(HostFixture, WithoutAComponentACallFailsClearlyAndReachesNothing)
{
    remote::Args args{std::string("1")};
    // The fake is registered, but loadComponent was not called, so the host has no object to pass
    // the call to.
    EXPECT_EQ(host.invoke("DisableJob", args), remote::kCannotCreate);
    host.reportFailure(QStringLiteral("DisableJob Error: "));
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_TRUE(host.statusText().contains(QStringLiteral("not loaded")));
}

TEST_F(HostFixture, OutArgumentsComeBackFromTheWorkerThread)
{
    loadComponent();
    testsupport::Answer a;
    a.outs[0] = std::string("12\tBackup\tN\tNightly\r\n");
    fake.answer("GetJobListEx", a);
    remote::Args args{std::string(), false, std::string("DISABLED,FOLDER_NAME")};
    // The scripted answer sets no result, so 1 is the default of Answer.
    EXPECT_EQ(host.invoke("GetJobListEx", args), 1);
    EXPECT_EQ(std::get<std::string>(args[0]), "12\tBackup\tN\tNightly\r\n");
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(std::get<std::string>(fake.calls()[0].args[2]), "DISABLED,FOLDER_NAME");
}

} // namespace
