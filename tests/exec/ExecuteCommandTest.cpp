// The remote command: its dialog, the values handed to RunShellCommand, the timeout conversion and the
// reporting around the call.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "exec/TimeoutText.h"
#include "exec/frmExecuteCommand.h"
#include "platform/Twips.h"
#include "tests/exec/ExecFixture.h"

namespace {

using exectest::ExecFixture;
using testsupport::child;

// Expected argument list of RunShellCommand, in the order the call carries it. The third value is
// the inverse of the wait box: an unchecked chkWait is expected as true, a checked one as false.
remote::Args runShellArgs(const std::string& command, const std::string& startDir, bool async, std::int32_t timeout)
{
    return {command, startDir, async, timeout};
}

// GoogleTest builds a new object for each test, so component, platform and window start out
// unused. A test works the dialog through open() and then checks what the component and the
// platform recorded.
class ExecuteCommandTest : public ::testing::Test, public ExecFixture {
protected:
    // Opens the dialog through the main window's button; `drive` works it while it is open.
    void open(std::function<void(QDialog&)> drive)
    {
        // The driver must be queued before the click, because the handler returns only when the
        // dialog is gone. For the same reason a driver may capture the test's locals by reference.
        platform.drivers.push_back(std::move(drive));
        commands.Command_ExecuteCommand_Click();
    }
    // Returned by value, so a reference into the result must not be kept beyond the statement that
    // made it.
    std::vector<testsupport::Call> shellCalls() const { return component.callsTo("RunShellCommand"); }
};

// An untouched dialog still makes a call: the empty command is passed on as it is, with an empty
// start directory, no waiting and a timeout of 30.
TEST_F(ExecuteCommandTest, OkAtOnceSendsTheDefaults)
{
    QString statusWhileOpen;
    open([&](QDialog& dialog) {
        statusWhileOpen = host.statusText();
        EXPECT_EQ(host.pointer(), shell::vbArrow);
        child<QPushButton>(dialog, "OKButton")->click();
        EXPECT_TRUE(dialog.isVisible()) << "the dialog stays open after OK";
    });
    EXPECT_EQ(statusWhileOpen, QStringLiteral("Enter command line"));
    // The ASSERT ends the test here if no dialog was shown, before at(0) below would throw on an
    // empty list.
    ASSERT_EQ(platform.modalsShown, std::vector<QString>{QStringLiteral("frmExecuteCommand")});
    EXPECT_EQ(platform.modalOwners.at(0), &window);
    // Compares the whole list of methods called, so an extra call to some other method fails the
    // test as well as a missing one.
    ASSERT_EQ(component.methods(), std::vector<std::string>{"RunShellCommand"});
    EXPECT_EQ(shellCalls().at(0).args, runShellArgs("", "", true, 30));
    EXPECT_EQ(host.statusText(), QStringLiteral("Command completed"));
    EXPECT_EQ(host.pointer(), shell::vbArrow);
    EXPECT_TRUE(platform.boxes.empty());
}

// The command must arrive exactly as typed: outer blanks, both kinds of quotes, pipe and
// ampersands are neither trimmed nor escaped, and the accented letters travel as UTF-8.
TEST_F(ExecuteCommandTest, WaitCheckedRunsSynchronouslyWithTheTypedCommand)
{
    const QString typed = QStringLiteral("  ls -l \"/var/log\" | grep 'zarnex' && echo \u00e9t\u00e9  ");
    open([&](QDialog& dialog) {
        child<QLineEdit>(dialog, "txtCommand")->setText(typed);
        child<QCheckBox>(dialog, "chkWait")->setChecked(true);
        child<QLineEdit>(dialog, "txtTimeout")->setText(QStringLiteral("2.5"));
        child<QPushButton>(dialog, "OKButton")->click();
    });
    ASSERT_EQ(shellCalls().size(), 1u);
    // 2.5 lies halfway between 2 and 3 and goes to the even neighbour, so 2 is sent.
    EXPECT_EQ(shellCalls().at(0).args, runShellArgs(typed.toStdString(), "", false, 2));
}

// Looks at the cursor and the status text from inside the call, because both have changed again by
// the time open() returns.
TEST_F(ExecuteCommandTest, BusyWhileTheCallRunsAndEachOkIsOneCall)
{
    QDialog* open_ = nullptr;
    std::vector<std::pair<Qt::CursorShape, QString>> seen;
    testsupport::Answer answer;
    // Runs during the scripted call and dereferences open_, so the driver has to set that pointer
    // before its first click. The status text is copied at that moment.
    answer.action = testsupport::lookDuringCall([&] { seen.emplace_back(open_->cursor().shape(), host.statusText()); });
    component.setDefault("RunShellCommand", answer);
    open([&](QDialog& dialog) {
        open_ = &dialog;
        auto* ok = child<QPushButton>(dialog, "OKButton");
        ok->click();
        // The wait cursor is taken back as soon as the call ends, while the dialog is still open.
        EXPECT_EQ(dialog.cursor().shape(), Qt::ArrowCursor);
        // The controls are read again at the second OK: the first call goes out as asynchronous,
        // the second as synchronous.
        child<QCheckBox>(dialog, "chkWait")->setChecked(true);
        ok->click();
    });
    // Two observations for two presses: one press makes one call, neither more nor fewer.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& [cursor, status] : seen) {
        EXPECT_EQ(cursor, Qt::WaitCursor);
        EXPECT_EQ(status, QStringLiteral("Executing command on the server..."));
    }
    ASSERT_EQ(shellCalls().size(), 2u);
    EXPECT_EQ(shellCalls().at(1).args, runShellArgs("", "", false, 30));
}

// After a failed call the operator can press OK again without typing anything anew, so the dialog
// must stay open with its three inputs unchanged.
TEST_F(ExecuteCommandTest, FailureIsReportedAndTheDialogKeepsItsContents)
{
    // This answer serves a single call. Two calls but only one box are expected below, so the
    // second press succeeds.
    component.answerCode("RunShellCommand", -3, "No such command");
    QString statusDuringBox;
    // Records the status text while the box is up; the successful second call later replaces it
    // with "Command completed".
    platform.onBox = [&](const testsupport::ShownBox&) { statusDuringBox = host.statusText(); };
    open([&](QDialog& dialog) {
        child<QLineEdit>(dialog, "txtCommand")->setText(QStringLiteral("frobnicate"));
        child<QCheckBox>(dialog, "chkWait")->setChecked(true);
        child<QLineEdit>(dialog, "txtTimeout")->setText(QStringLiteral("45"));
        child<QPushButton>(dialog, "OKButton")->click();
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(child<QLineEdit>(dialog, "txtCommand")->text(), QStringLiteral("frobnicate"));
        EXPECT_TRUE(child<QCheckBox>(dialog, "chkWait")->isChecked());
        EXPECT_EQ(child<QLineEdit>(dialog, "txtTimeout")->text(), QStringLiteral("45"));
        child<QPushButton>(dialog, "OKButton")->click(); // the next press goes out again
    });
    ASSERT_EQ(platform.boxes.size(), 1u);
    // The box joins the code and the component's message with CR LF: code -3 gives "RunCommand
    // Error: -3", then the message on a line of its own.
    EXPECT_EQ(platform.boxes[0].text, QStringLiteral("RunCommand Error: -3\r\nNo such command"));
    // isNull is stricter than isEmpty: a title that is set but empty would fail here.
    EXPECT_TRUE(platform.boxes[0].title.isNull());
    EXPECT_EQ(statusDuringBox, QStringLiteral("No such command"));
    ASSERT_EQ(shellCalls().size(), 2u);
    EXPECT_EQ(shellCalls().at(1).args, runShellArgs("frobnicate", "", false, 45));
    EXPECT_EQ(host.statusText(), QStringLiteral("Command completed"));
}

// A refused timeout stops the handler before the component is reached. The dialog stays open with
// the typed text, so the value can be corrected in place.
TEST_F(ExecuteCommandTest, BadTimeoutMakesNoCallAndSaysWhatIsAccepted)
{
    // One empty text, one that is no number and three outside the 16-bit range. 32767.5 is the
    // closest of these: it rounds to the even 32768, one past the top.
    for (const char* bad : {"", "abc", "40000", "32767.5", "-32769"}) {
        SCOPED_TRACE(bad);
        // All five rounds share one fixture, so the boxes of the round before must go for the
        // count of one to hold. The component's calls are not cleared, so that check covers all
        // rounds so far.
        platform.boxes.clear();
        QDialog* shown = nullptr;
        open([&](QDialog& dialog) {
            shown = &dialog;
            child<QLineEdit>(dialog, "txtCommand")->setText(QStringLiteral("uptime"));
            child<QLineEdit>(dialog, "txtTimeout")->setText(QString::fromLatin1(bad));
            child<QPushButton>(dialog, "OKButton")->click();
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_EQ(dialog.cursor().shape(), Qt::ArrowCursor);
            EXPECT_EQ(child<QLineEdit>(dialog, "txtCommand")->text(), QStringLiteral("uptime"));
            EXPECT_EQ(child<QLineEdit>(dialog, "txtTimeout")->text(), QString::fromLatin1(bad));
        });
        EXPECT_TRUE(component.calls().empty());
        ASSERT_EQ(platform.boxes.size(), 1u);
        // Only the address is compared. The dialog is already gone at this point, so shown must
        // not be dereferenced.
        EXPECT_EQ(platform.boxes[0].owner, shown);
        EXPECT_EQ(platform.boxes[0].buttons, platform::Buttons::Ok);
        // The accepted range is named for every kind of refusal, also for an empty box and for
        // text that is no number.
        EXPECT_TRUE(platform.boxes[0].text.contains(QStringLiteral("from -32768 to 32767")))
            << platform.boxes[0].text.toStdString();
        // No call was started, so the status text is still the one set when the dialog opened.
        EXPECT_EQ(host.statusText(), QStringLiteral("Enter command line"));
    }
}

// "soon" is refused and makes no call. " -5 " is accepted: the blanks around it are dropped and
// the negative number is passed on, so exactly one call is recorded.
TEST_F(ExecuteCommandTest, CorrectedTimeoutGoesOutOnTheNextOk)
{
    open([&](QDialog& dialog) {
        auto* timeout = child<QLineEdit>(dialog, "txtTimeout");
        timeout->setText(QStringLiteral("soon"));
        child<QPushButton>(dialog, "OKButton")->click();
        timeout->setText(QStringLiteral(" -5 "));
        child<QPushButton>(dialog, "OKButton")->click();
    });
    ASSERT_EQ(shellCalls().size(), 1u);
    EXPECT_EQ(shellCalls().at(0).args, runShellArgs("", "", true, -5));
}

// Covers both ways of closing without a call, and shows that values typed in one opening do not
// come back in the next.
TEST_F(ExecuteCommandTest, CloseAndEscCloseWithoutACallAndEachOpeningStartsAfresh)
{
    open([&](QDialog& dialog) {
        child<QLineEdit>(dialog, "txtCommand")->setText(QStringLiteral("date"));
        child<QCheckBox>(dialog, "chkWait")->setChecked(true);
        child<QLineEdit>(dialog, "txtTimeout")->setText(QStringLiteral("9"));
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_FALSE(dialog.isVisible());
    });
    // The first opening left "date", a checked box and 9 behind; this one must show an empty
    // command, an unchecked box and 30.
    open([&](QDialog& dialog) {
        EXPECT_EQ(child<QLineEdit>(dialog, "txtCommand")->text(), QString());
        EXPECT_FALSE(child<QCheckBox>(dialog, "chkWait")->isChecked());
        EXPECT_EQ(child<QLineEdit>(dialog, "txtTimeout")->text(), QStringLiteral("30"));
        child<QPushButton>(dialog, "CancelButton")->click();
        EXPECT_FALSE(dialog.isVisible());
    });
    EXPECT_TRUE(component.calls().empty());
    EXPECT_EQ(host.statusText(), QStringLiteral("Enter command line"));
    // findChildren searches the whole tree below the window, so a dialog that was merely hidden
    // after closing would be found here.
    EXPECT_TRUE(window.findChildren<QDialog*>().isEmpty()) << "the dialog is gone when its handler ends";
}

// Qt makes push buttons in a QDialog auto-default, and Return in a line edit would then press one
// of them. Here Return in the command box must start nothing, while Return on the focused OK
// button must still press it.
TEST_F(ExecuteCommandTest, EnterPressesOnlyAFocusedButton)
{
    open([&](QDialog& dialog) {
        auto* command = child<QLineEdit>(dialog, "txtCommand");
        command->setFocus();
        QTest::keyClick(command, Qt::Key_Return);
        EXPECT_TRUE(component.calls().empty()) << "no default button";
        auto* ok = child<QPushButton>(dialog, "OKButton");
        ok->setFocus();
        QTest::keyClick(ok, Qt::Key_Return);
        EXPECT_EQ(component.calls().size(), 1u);
    });
}

// The timeout box read into a 16-bit Integer: every number form, rounding, range and refusal.
TEST(ReadTimeout, Numbers)
{
    // Halves go to the even neighbour (2.5 to 2, 3.5 to 4), and the range is checked after
    // rounding, so -32768.5 fits as -32768. Hex and octal up to 16 bits wrap as two's complement:
    // &HFFFF is 65535 - 65536 = -1. Longer ones wrap at 32 bits, so &HFFFF8000 is -32768. 1e-400
    // is too small for a double and counts as 0.
    const std::pair<const char*, int> cases[] = {
        {"30", 30},           {"2.5", 2},         {"3.5", 4},
        {"-5", -5},           {"32767", 32767},   {"-32768", -32768},
        {"-32768.5", -32768}, {"0.5", 0},         {"1.5", 2},
        {"-2.5", -2},         {"-0.5", 0},        {"  7\t", 7},
        {"+12", 12},          {".5", 0},          {"4.", 4},
        {"2.4999", 2},        {"1e2", 100},       {"-3.5E+1", -35},
        {"25e-1", 2},         {"1e-400", 0},      {"0032767", 32767},
        {"&H10", 16},         {"&h7fff", 32767},  {"&HFFFF", -1},
        {"&H8000", -32768},   {"&HFFFFFFFF", -1}, {"&HFFFF8000", -32768},
        {"&O17", 15},         {"&o177777", -1},
    };
    for (const auto& [text, expected] : cases) {
        const auto result = exec::readTimeout(QString::fromLatin1(text));
        // std::get throws on the wrong alternative, so the kind of result is asserted first.
        ASSERT_TRUE(std::holds_alternative<std::int16_t>(result)) << text;
        EXPECT_EQ(std::get<std::int16_t>(result), expected) << text;
    }
}

TEST(ReadTimeout, Refusals)
{
    using exec::TimeoutError;
    // Blanks alone count as Empty. A comma, inf, nan and 0x10 are no number forms here, and a
    // no-break space is not trimmed; its literal is split so that the 5 does not join the hex
    // escape. -32768.51 rounds to -32769 and is out of range. &H10000 is 65536 and must be
    // refused, not cut down to 0.
    const std::pair<const char*, TimeoutError> cases[] = {
        {"", TimeoutError::Empty},
        {"   ", TimeoutError::Empty},
        {"abc", TimeoutError::NotANumber},
        {"30s", TimeoutError::NotANumber},
        {"1,5", TimeoutError::NotANumber},
        {"1 000", TimeoutError::NotANumber},
        {".", TimeoutError::NotANumber},
        {"-", TimeoutError::NotANumber},
        {"+-1", TimeoutError::NotANumber},
        {"1e", TimeoutError::NotANumber},
        {"e2", TimeoutError::NotANumber},
        {"inf", TimeoutError::NotANumber},
        {"nan", TimeoutError::NotANumber},
        {"0x10", TimeoutError::NotANumber},
        {"&H", TimeoutError::NotANumber},
        {"&HG1", TimeoutError::NotANumber},
        {"&O8", TimeoutError::NotANumber},
        {"-&H10", TimeoutError::NotANumber},
        {"&X10", TimeoutError::NotANumber},
        {"\xA0"
         "5",
         TimeoutError::NotANumber},
        {"32767.5", TimeoutError::OutOfRange},
        {"32768", TimeoutError::OutOfRange},
        {"-32769", TimeoutError::OutOfRange},
        {"-32768.51", TimeoutError::OutOfRange},
        {"1e5", TimeoutError::OutOfRange},
        {"1e400", TimeoutError::OutOfRange},
        {"99999999999999999999", TimeoutError::OutOfRange},
        {"&H10000", TimeoutError::OutOfRange},
        {"&H7FFFFFFF", TimeoutError::OutOfRange},
        {"&H100000000", TimeoutError::OutOfRange},
    };
    for (const auto& [text, expected] : cases) {
        // Latin-1 turns the byte A0 into the single character U+00A0, which is how the no-break
        // space reaches the reader.
        const auto result = exec::readTimeout(QString::fromLatin1(text));
        ASSERT_TRUE(std::holds_alternative<TimeoutError>(result)) << text;
        EXPECT_EQ(std::get<TimeoutError>(result), expected) << text;
    }
}

// The dialog as it is laid out, before anything happens in it.
TEST(frmExecuteCommandLayout, WindowAndControls)
{
    testsupport::FakePlatform platform;
    // The dialog is built without a host, and the callback can stay empty because OK is not
    // pressed here.
    exec::frmExecuteCommand dialog(nullptr, platform, [](QString&, QString&, bool&, std::int32_t&) {});
    EXPECT_EQ(dialog.objectName(), QStringLiteral("frmExecuteCommand"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Execute Operation System Command on Remote Server"));
    const QSize client(platform::twips(6120), platform::twips(1800));
    EXPECT_EQ(dialog.size(), client);
    // Minimum, maximum and actual size are all equal, so the window cannot be resized.
    EXPECT_EQ(dialog.minimumSize(), client);
    EXPECT_EQ(dialog.maximumSize(), client);
    EXPECT_FALSE(dialog.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowCloseButtonHint);

    // The rectangle holds x, y, width and height in twips and is converted to pixels only when
    // compared. An empty toolTip means the control must have none.
    struct Control {
        const char* name;
        QString text;
        QRect twips;
        QString toolTip;
    };
    const Control controls[] = {
        {"lblCommand", QStringLiteral("&Command:"), {240, 120, 975, 255}, {}},
        {"txtCommand",
         {},
         {240, 360, 4215, 285},
         QStringLiteral("Enter command that you want to be executed on the remote server")},
        {"chkWait",
         QStringLiteral("&Wait for command to complete before returning control to the client"),
         {240, 720, 3375, 555},
         QStringLiteral("Check this box to run command synchronously")},
        {"lblTimeout", QStringLiteral("&Timeout:"), {240, 1320, 1095, 375}, {}},
        {"txtTimeout",
         QStringLiteral("30"),
         {960, 1285, 855, 285},
         QStringLiteral("Enter maximum time for the command to run. The process will be terminated if the commnd does "
                        "not complete in this time.")},
        {"lblSeconds", QStringLiteral("(seconds)"), {1920, 1320, 975, 375}, {}},
        {"OKButton",
         QStringLiteral("&OK"),
         {4680, 360, 1215, 375},
         QStringLiteral("Press the OK button to execute the specified command")},
        {"CancelButton",
         QStringLiteral("&Close"),
         {4680, 840, 1215, 375},
         QStringLiteral("Press the Close button to close this dialog")},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.name);
        QWidget* w = dialog.findChild<QWidget*>(QString::fromLatin1(c.name));
        ASSERT_NE(w, nullptr);
        // The expected rectangle goes through the platform's own conversion, so the check does not
        // depend on a fixed number of pixels per twip.
        EXPECT_EQ(w->geometry(), platform::twipsRect(c.twips.x(), c.twips.y(), c.twips.width(), c.twips.height()));
        EXPECT_EQ(w->toolTip(), c.toolTip);
        QString text;
        if (auto* label = qobject_cast<QLabel*>(w))
            text = label->text();
        else if (auto* edit = qobject_cast<QLineEdit*>(w))
            text = edit->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(w))
            text = button->text();
        // The ampersand is part of the stored text, so this also pins the access key: "&Wait"
        // answers to Alt+W.
        EXPECT_EQ(text, c.text);
    }
    EXPECT_FALSE(child<QCheckBox>(dialog, "chkWait")->isChecked());
    // A label cannot take the focus itself; its access key moves the focus to the buddy.
    EXPECT_EQ(child<QLabel>(dialog, "lblCommand")->buddy(), child<QLineEdit>(dialog, "txtCommand"));
    EXPECT_EQ(child<QLabel>(dialog, "lblTimeout")->buddy(), child<QLineEdit>(dialog, "txtTimeout"));

    dialog.show();
    QApplication::setActiveWindow(&dialog);
    QWidget* focus = dialog.focusWidget();
    ASSERT_NE(focus, nullptr);
    QStringList order;
    // The focus chain is a ring that also passes through labels and the dialog itself, so only
    // widgets reachable by Tab are counted. The walk begins at the focused widget, so the first
    // name also checks where the focus starts. With fewer than five stops a name would repeat and
    // the comparison would fail.
    while (order.size() < 5) {
        if (focus->focusPolicy() & Qt::TabFocus)
            order << focus->objectName();
        focus = focus->nextInFocusChain();
    }
    EXPECT_EQ(order, (QStringList{QStringLiteral("txtCommand"), QStringLiteral("chkWait"), QStringLiteral("txtTimeout"),
                                  QStringLiteral("OKButton"), QStringLiteral("CancelButton")}));
}

} // namespace
