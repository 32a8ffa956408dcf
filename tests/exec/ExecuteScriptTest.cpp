// The remote script: its dialog, the sample script, the text sent to RunScript with its CR LF line ends,
// and the reporting around the call.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <gtest/gtest.h>

#include "exec/frmExecuteScript.h"
#include "platform/Twips.h"
#include "tests/exec/ExecFixture.h"

namespace {

using exectest::ExecFixture;
using testsupport::child;

// The sample as the operator sees it, written out here line by line.
std::string expectedSample()
{
    // A separate copy of the sample, so a change to the dialog's text has to be made here too.
    // Blanks at line ends count, as after "computer. ", and four backslashes in this source are
    // two in the script.
    const std::string slashes(55, '/');
    const std::vector<std::string> lines = {
        slashes,
        "// This sample script demonstrates how to establish",
        "// RAS connection and then use it to replicate files",
        "// between your Web server directory and a local",
        "// directory on your computer. ",
        slashes,
        "",
        "// declare variables",
        "Dim( connection, number )",
        "",
        "// Establish RAS connection",
        "RASDial( \"my ISP\", \"my user name\", \"my password\", connection )",
        "",
        "// Synchronizes files on the remote Web server directory with files on the local computer",
        "SyncFTPDir( \"LOCAL\", \"ftp.example.invalid\", \"my user name\", \"my password\", &",
        std::string(9, ' ') + "\"c:\\\\webserver\\\\1999\\\\documents\", &",
        std::string(9, ' ') + "\"/1999/documents\", &",
        std::string(8, ' ') + "True, False, True, True )",
        "",
        "// terminate RAS connection",
        "RASHangUp( connection )",
    };
    // The last line gets its CR LF like the others, so 21 lines give 21 line ends.
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

// Each test has a fixture of its own, so the scripts recorded are those of that test alone, in the
// order they were sent.
class ExecuteScriptTest : public ::testing::Test, public ExecFixture {
protected:
    // The driver is queued first because the click returns only after the dialog has closed.
    void open(std::function<void(QDialog&)> drive)
    {
        platform.drivers.push_back(std::move(drive));
        commands.Command_ExecuteScript_Click();
    }
    // Texts of all RunScript calls so far, oldest first. They are collected anew each time, so a
    // later use also sees the calls made in between.
    std::vector<std::string> scriptsSent() const
    {
        std::vector<std::string> sent;
        for (const auto& call : component.callsTo("RunScript")) {
            // ASSERT cannot be used in a function that returns a value. If a call had no argument,
            // at(0) below throws instead of reading past the end.
            EXPECT_EQ(call.args.size(), 1u);
            sent.push_back(remote::asText(call.args.at(0)));
        }
        return sent;
    }
};

TEST_F(ExecuteScriptTest, OkAtOnceSendsTheSampleByteExact)
{
    QString statusWhileOpen;
    open([&](QDialog& dialog) {
        statusWhileOpen = host.statusText();
        child<QPushButton>(dialog, "OKButton")->click();
        EXPECT_TRUE(dialog.isVisible());
    });
    EXPECT_EQ(statusWhileOpen, QStringLiteral("Enter Quor script"));
    EXPECT_EQ(platform.modalsShown, std::vector<QString>{QStringLiteral("frmExecuteScript")});
    EXPECT_EQ(platform.modalOwners.at(0), &window);
    ASSERT_EQ(component.methods(), std::vector<std::string>{"RunScript"});
    const std::string sent = scriptsSent().at(0);
    EXPECT_EQ(sent, expectedSample());
    // Counts the CR LF pairs, stepping over both characters of each match. Together with the count
    // of LF below it shows that no LF stands alone: one bare LF would make that count 22 against
    // 21 pairs.
    std::size_t crlf = 0;
    for (std::size_t at = sent.find("\r\n"); at != std::string::npos; at = sent.find("\r\n", at + 2))
        ++crlf;
    EXPECT_EQ(crlf, 21u);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), '\n'), 21);
    EXPECT_EQ(host.statusText(), QStringLiteral("Script completed"));
    EXPECT_EQ(host.pointer(), shell::vbArrow);
}

// Follows one script through a failed run, a correction in the same dialog and a good run, then
// opens the dialog again to see that the edits were not kept.
TEST_F(ExecuteScriptTest, EditsSurviveAFailedRunAndReopeningBringsTheSampleBack)
{
    // Code 0 is a failure too, as the box and the status text below show. The answer is used up by
    // the first call, so the later runs succeed.
    component.answerCode("RunScript", 0, "Line 2: unknown function Foo");
    const QString edited = QStringLiteral("Dim( a )\r\nFoo( a )\r\n");
    open([&](QDialog& dialog) {
        auto* script = child<QPlainTextEdit>(dialog, "txtScript");
        script->setPlainText(edited);
        child<QPushButton>(dialog, "OKButton")->click();
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(host.statusText(), QStringLiteral("Line 2: unknown function Foo"));
        // The operator fixes the second line and runs it again.
        QTextCursor cursor(script->document()->findBlockByNumber(1));
        // Blocks count from 0, so block 1 is the second line. The selection leaves out the line
        // end, so replacing "Foo( a )" keeps the CR LF behind it.
        cursor.select(QTextCursor::LineUnderCursor);
        cursor.insertText(QStringLiteral("LogWrite( a )"));
        child<QPushButton>(dialog, "OKButton")->click();
    });
    ASSERT_EQ(platform.boxes.size(), 1u);
    // Two blanks stand before the 0 and both are part of the expected text; the command dialog's
    // box for -3 has a single blank before the minus sign.
    EXPECT_EQ(platform.boxes[0].text, QStringLiteral("RunScript Error:  0\r\nLine 2: unknown function Foo"));
    EXPECT_TRUE(platform.boxes[0].title.isNull());
    EXPECT_EQ(scriptsSent(), (std::vector<std::string>{"Dim( a )\r\nFoo( a )\r\n", "Dim( a )\r\nLogWrite( a )\r\n"}));
    EXPECT_EQ(host.statusText(), QStringLiteral("Script completed"));

    // The third run comes from a new opening, so it must carry the sample and not the corrected
    // script.
    open([&](QDialog& dialog) { child<QPushButton>(dialog, "OKButton")->click(); });
    ASSERT_EQ(scriptsSent().size(), 3u);
    EXPECT_EQ(scriptsSent().at(2), expectedSample());
}

// However a line end got into the box, it must go out as exactly one CR LF, and none may be added
// after the last line.
TEST_F(ExecuteScriptTest, LineEndsTypedOrPastedGoOutAsCrLf)
{
    struct Case {
        const char* what;
        std::function<void(QPlainTextEdit&)> edit;
        std::string sent;
    };
    // An empty box still makes a call, with empty text. Qt's plain text of a document turns
    // no-break spaces into ordinary ones, so the last case fails if the script is read that way.
    // Its expected literal is split so that the letter b does not join the hex escape.
    const Case cases[] = {
        {"empty box", [](QPlainTextEdit& e) { e.clear(); }, ""},
        {"typed Enter and Shift+Enter",
         [](QPlainTextEdit& e) {
             e.clear();
             QTest::keyClicks(&e, QStringLiteral("a"));
             QTest::keyClick(&e, Qt::Key_Return);
             QTest::keyClicks(&e, QStringLiteral("b"));
             // Shift+Enter puts a line separator (U+2028) inside the paragraph instead of starting
             // a new one; it must go out as CR LF all the same.
             QTest::keyClick(&e, Qt::Key_Return, Qt::ShiftModifier);
             QTest::keyClicks(&e, QStringLiteral("c"));
         },
         "a\r\nb\r\nc"},
        {"pasted LF, CR and CR LF ends",
         [](QPlainTextEdit& e) { e.setPlainText(QStringLiteral("one\ntwo\rthree\r\n\r\n")); },
         "one\r\ntwo\r\nthree\r\n\r\n"},
        {"no-break space and tab kept",
         [](QPlainTextEdit& e) { e.setPlainText(QStringLiteral("LogWrite( \"a\u00a0b\" )\t// \u00e9\r\n")); },
         "LogWrite( \"a\xc2\xa0"
         "b\" )\t// \xc3\xa9\r\n"},
    };
    for (const Case& c : cases) {
        open([&](QDialog& dialog) {
            c.edit(*child<QPlainTextEdit>(dialog, "txtScript"));
            child<QPushButton>(dialog, "OKButton")->click();
        });
    }
    const auto sent = scriptsSent();
    // One opening per case makes one call per case, so the two lists can be compared by index.
    // Unequal sizes stop the test before the loop.
    ASSERT_EQ(sent.size(), std::size(cases));
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i], cases[i].sent) << cases[i].what;
}

TEST_F(ExecuteScriptTest, CloseAndEscSendNothing)
{
    open([&](QDialog& dialog) {
        auto* script = child<QPlainTextEdit>(dialog, "txtScript");
        script->setFocus();
        // The key goes to the edit box, not to the dialog, so the dialog closes only if the box
        // lets Esc through.
        QTest::keyClick(script, Qt::Key_Escape);
        EXPECT_FALSE(dialog.isVisible());
    });
    open([&](QDialog& dialog) {
        child<QPushButton>(dialog, "CancelButton")->click();
        EXPECT_FALSE(dialog.isVisible());
    });
    EXPECT_TRUE(component.calls().empty());
    EXPECT_EQ(host.statusText(), QStringLiteral("Enter Quor script"));
}

TEST(frmExecuteScriptLayout, WindowAndControls)
{
    // The callback may be empty, because OK gets the focus here but is not pressed.
    exec::frmExecuteScript dialog(nullptr, [](QString&) {});
    EXPECT_EQ(dialog.objectName(), QStringLiteral("frmExecuteScript"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Execute Quor script on Remote Server"));
    const QSize client(platform::twips(6690), platform::twips(5550));
    EXPECT_EQ(dialog.size(), client);
    EXPECT_EQ(dialog.minimumSize(), client);
    EXPECT_EQ(dialog.maximumSize(), client);
    EXPECT_FALSE(dialog.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));

    auto* label = child<QLabel>(dialog, "lblScript");
    auto* script = child<QPlainTextEdit>(dialog, "txtScript");
    auto* ok = child<QPushButton>(dialog, "OKButton");
    auto* close = child<QPushButton>(dialog, "CancelButton");
    EXPECT_EQ(label->text(), QStringLiteral("Quor &Script:"));
    EXPECT_EQ(label->geometry(), platform::twipsRect(240, 120, 4935, 255));
    EXPECT_EQ(label->buddy(), script);
    EXPECT_EQ(script->geometry(), platform::twipsRect(240, 360, 4935, 4965));
    EXPECT_EQ(script->toolTip(), QStringLiteral("Enter Quor script that you want to be executed on the remote server"));
    // Without wrapping, a line on screen is a line of the script, however long it is.
    EXPECT_EQ(script->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(script->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(script->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // Each of the 21 line ends starts a new block, so the empty one after the last end brings the
    // count to 22.
    EXPECT_EQ(script->document()->blockCount(), 22) << "21 lines, each ended";
    EXPECT_EQ(ok->text(), QStringLiteral("&OK"));
    EXPECT_EQ(ok->geometry(), platform::twipsRect(5280, 360, 1215, 375));
    EXPECT_EQ(ok->toolTip(), QStringLiteral("Press the OK button to execute the script"));
    EXPECT_EQ(close->text(), QStringLiteral("&Close"));
    EXPECT_EQ(close->geometry(), platform::twipsRect(5280, 840, 1215, 375));
    EXPECT_EQ(close->toolTip(), QStringLiteral("Press the Close button to close this dialog"));

    dialog.show();
    QApplication::setActiveWindow(&dialog);
    EXPECT_EQ(dialog.focusWidget(), script);
    // A plain text box normally takes Tab as a character; here it must move the focus on, or the
    // buttons could not be reached that way.
    QTest::keyClick(script, Qt::Key_Tab);
    EXPECT_EQ(dialog.focusWidget(), ok) << "Tab leaves the script box";
    QTest::keyClick(ok, Qt::Key_Tab);
    EXPECT_EQ(dialog.focusWidget(), close);
}

} // namespace
