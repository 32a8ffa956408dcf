// Modify Job and Describe Job: the property list, the two dialogs and the main window's methods.
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <random>

#include "jobs/PropertyOrder.h"
#include "jobs/frmDescribeJob.h"
#include "jobs/frmModifyJob.h"
#include "platform/Twips.h"
#include "tests/jobs/JobsFixture.h"

namespace jobstest {
namespace {

// Checks the property names and their sort order, then the two property dialogs and the commands
// behind them. The dialogs reach the commands through callbacks: a click on OK passes the texts to
// ModifyJob or DescribeJob, which calls the fake component, updates the tree and status line and
// may show a box. Tests of a whole dialog register a drive callback first and then click the menu
// command; others call the command directly. The table of names is written out by hand, in list
// order, as the expected result for both the sorting and the combo boxes.
const char* const kListed[] = {"ACCOUNT",
                               "AGENT",
                               "ASYNC",
                               "BACKUP_AGENT",
                               "BACKUP_HOST",
                               "COMMAND",
                               "DAY_NAME",
                               "DAY_NUMBER",
                               "DELAY",
                               "DELETE_RULE",
                               "DESCRIPTION",
                               "DETACHED",
                               "DISABLE_ON_ERROR",
                               "DISABLED",
                               "END_DATE",
                               "END_TIME",
                               "FILE",
                               "FRIDAY",
                               "HOST",
                               "IGNORE_ERRORS",
                               "INIT_TIMEOUT",
                               "INTERVAL",
                               "JOB_PASSWORD",
                               "JOB_TYPE",
                               "KEYSTROKE",
                               "LOG",
                               "MESSAGE",
                               "MONDAY",
                               "MONTHLY_TYPE",
                               "MSG_ACCOUNT",
                               "MSG_DATABASE",
                               "MSG_EMAIL",
                               "MSG_ERROR",
                               "MSG_FILE",
                               "MSG_FILE_NAME",
                               "MSG_FINISH",
                               "MSG_NOTFOUND",
                               "MSG_PASSWORD",
                               "MSG_PROFILE",
                               "MSG_RECIPIENT",
                               "MSG_SQL",
                               "MSG_START",
                               "NAME",
                               "NUMBER_OF_RETRIES",
                               "PASSWORD",
                               "POLLING_INTERVAL",
                               "PRIORITY",
                               "PROFILE",
                               "REBOOT",
                               "RETRY_INTERVAL",
                               "RETRY_ON_ERROR",
                               "SATURDAY",
                               "SAVE_ATTACHMENT",
                               "SCHEDULE_TYPE",
                               "SCRIPT",
                               "SEND_KEYSTROKE",
                               "SKIP",
                               "SKIP_HOLIDAY",
                               "SLIDE_HOLIDAY",
                               "SQL",
                               "START_DATE",
                               "START_IN",
                               "START_TIME",
                               "SUBJECT",
                               "SUNDAY",
                               "THURSDAY",
                               "TIMEOUT",
                               "TUESDAY",
                               "WEDNESDAY",
                               "WINDOW"};

// This is ordinary text in the combo box, not a placeholder, so it is what gets sent as the
// property name when the user changes nothing.
const char* const kPrompt = "[type name or select it from the list]";

// Builds a new list on each call, so a test can shuffle or sort its copy without disturbing the
// expected order.
QStringList listed()
{
    QStringList names;
    for (const char* n : kListed)
        names << q(n);
    return names;
}

QStringList items(const QComboBox& box)
{
    QStringList names;
    for (int i = 0; i < box.count(); ++i)
        names << box.itemText(i);
    return names;
}

TEST(PropertyNames, TheSeventyNamesInListOrder)
{
    EXPECT_EQ(jobs::jobPropertyNames(), listed());
    // Guards the table itself: a name dropped from both lists would still pass the comparison
    // above.
    EXPECT_EQ(jobs::jobPropertyNames().size(), 70);
}

TEST(PropertyNames, OrderPutsTheUnderscoreFirstAndIgnoresCase)
{
    // "DISABLE_ON_ERROR" and "DISABLED" first differ at the eighth character, "_" against "D". By
    // character code "_" (95) comes after "D" (68), so a plain comparison would give the opposite
    // order.
    struct Case {
        const char *less, *more;
    } cases[] = {
        {"DISABLE_ON_ERROR", "DISABLED"},
        {"MSG_FILE", "MSG_FILE_NAME"},
        {"SKIP", "SKIP_HOLIDAY"},
        {"SKIP_HOLIDAY", "SLIDE_HOLIDAY"},
        {"abc", "ABD"},
        {"ABC", "abd"},
        {"A_Z", "AA"},
        {"A_", "A0"},
        {"", "A"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(jobs::propertyNameLess(q(c.less), q(c.more))) << c.less << " < " << c.more;
        // Tested in both directions, since a comparison that returned true for everything would
        // pass the first check.
        EXPECT_FALSE(jobs::propertyNameLess(q(c.more), q(c.less))) << c.more << " > " << c.less;
    }
    // A name must not be less than itself; std::sort requires that of its comparison.
    EXPECT_FALSE(jobs::propertyNameLess(q("NAME"), q("NAME")));

    // Sorting any shuffle gives the list order back; plain character-code order would not.
    QStringList shuffled = listed();
    // A fixed seed repeats the same shuffles on every run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 5; ++round) {
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        jobs::sortPropertyNames(shuffled);
        EXPECT_EQ(shuffled, listed());
    }
    // Shows that the table can tell the two orders apart; if sorting by character code gave the
    // same list, the rounds above would prove little.
    QStringList byCode = listed();
    std::sort(byCode.begin(), byCode.end());
    EXPECT_NE(byCode, listed());
}

// Job 12 is selected from the start, so a test that calls a command directly acts on "Backup".
struct PropertyDialogsTest : JobsFixture {
    PropertyDialogsTest() { fillTree(); }

    std::function<void(QString&, QString&, bool&)> modifyFn()
    {
        // The arguments are passed on by reference, so the command works on the dialog's own
        // variables. The lambda holds only the fixture pointer and must not outlive the fixture.
        return [this](QString& p, QString& v, bool& c) { commands.ModifyJob(p, v, c); };
    }
    std::function<QString(QString&)> describeFn()
    {
        return [this](QString& p) { return commands.DescribeJob(p); };
    }
};

// At its place, never narrower than its measure, and wide enough for its caption.
void expectLabelAt(const QLabel& label, const QRect& place)
{
    EXPECT_EQ(label.geometry().topLeft(), place.topLeft());
    EXPECT_EQ(label.height(), place.height());
    // The width is a minimum and not an exact value, because the space a caption needs depends on
    // the font in use.
    EXPECT_GE(label.width(), place.width());
    EXPECT_GE(label.width(), label.sizeHint().width());
}

// A template, since all it needs is that both dialogs use the same member names for their shared
// controls. The caption of the second label differs and is left to the callers.
template <class Dialog> void expectFrame(Dialog& d, const char* title)
{
    EXPECT_EQ(d.windowTitle(), q(title));
    EXPECT_EQ(d.size(), QSize(platform::twips(6120), platform::twips(1905)));
    // The mask covers both buttons, so the check fails if either of them is present.
    EXPECT_FALSE(d.windowFlags() & Qt::WindowMinMaxButtonsHint);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Allows two pixels in all, horizontal and vertical together, for the rounding that comes with
    // halving odd sizes.
    EXPECT_LE((d.geometry().center() - screen.center()).manhattanLength(), 2) << "centred on the screen";
    EXPECT_EQ(d.lblPropertyName->text(), q("&Property:"));
    expectLabelAt(*d.lblPropertyName, platform::twipsRect(240, 120, 735, 255));
    // The buddy is what makes the caption's Alt+P shortcut move the focus to the list.
    EXPECT_EQ(d.lblPropertyName->buddy(), d.ddlPropertyName);
    EXPECT_EQ(d.ddlPropertyName->geometry(), platform::twipsRect(1320, 120, 3015, 315));
    EXPECT_TRUE(d.ddlPropertyName->isEditable());
    EXPECT_EQ(items(*d.ddlPropertyName), listed());
    EXPECT_EQ(d.ddlPropertyName->currentText(), q(kPrompt)) << "the prompt is the real text";
    EXPECT_TRUE(d.ddlPropertyName->lineEdit()->placeholderText().isEmpty());
    expectLabelAt(*d.lblNewValue, platform::twipsRect(240, 840, 975, 255));
    EXPECT_EQ(d.OKButton->text(), q("&OK"));
    EXPECT_EQ(d.OKButton->geometry(), platform::twipsRect(4680, 120, 1215, 375));
    EXPECT_EQ(d.CancelButton->text(), q("&Close"));
    // The first button ends at 120 + 375 = 495 twips, so this one, starting at 600, stays clear of
    // it.
    EXPECT_EQ(d.CancelButton->geometry(), platform::twipsRect(4680, 600, 1215, 375));
    EXPECT_EQ(d.CancelButton->toolTip(), q("Press the Close button to close this dialog"));
}

TEST_F(PropertyDialogsTest, ModifyDialogLayout)
{
    jobs::frmModifyJob d(modifyFn(), &window);
    EXPECT_EQ(d.objectName(), q("frmModifyJob"));
    expectFrame(d, "Modify Job Property");
    EXPECT_EQ(d.ddlPropertyName->toolTip(),
              q("This list includes job properties that can be modified using JobModify method"));
    EXPECT_EQ(d.lblNewValue->text(), q("New &Value:"));
    EXPECT_EQ(d.lblNewValue->buddy(), d.txtNewValue);
    EXPECT_EQ(d.txtNewValue->geometry(), platform::twipsRect(1320, 840, 3015, 855));
    EXPECT_TRUE(d.txtNewValue->toPlainText().isEmpty());
    EXPECT_EQ(d.OKButton->toolTip(), q("Press the OK button modify the selected property"));

    d.show();
    d.activateWindow();
    // Activation and focus arrive as events, so they must be processed before the focus widget is
    // read.
    QApplication::processEvents();
    QWidget* focused = QApplication::focusWidget();
    // In an editable combo box either the box or its inner line edit may be reported as focused;
    // both mean that typing goes to the property name.
    EXPECT_TRUE(focused == d.ddlPropertyName || focused == d.ddlPropertyName->lineEdit())
        << (focused ? focused->objectName().toStdString() : "none");
}

TEST_F(PropertyDialogsTest, DescribeDialogLayout)
{
    jobs::frmDescribeJob d(describeFn(), &window);
    EXPECT_EQ(d.objectName(), q("frmDescribeJob"));
    expectFrame(d, "Describe Job Property");
    EXPECT_EQ(d.ddlPropertyName->toolTip(),
              q("This list includes job properties that can be described using JobDescribe method"));
    EXPECT_EQ(d.lblNewValue->text(), q("&Value:"));
    EXPECT_EQ(d.txtValue->geometry(), platform::twipsRect(1320, 840, 3015, 855));
    // The value box accepts typing although the dialog only reads the property.
    EXPECT_FALSE(d.txtValue->isReadOnly());
    EXPECT_EQ(d.txtValue->toolTip(), q("This box contains the property value. [N/A] value indicates that the "
                                       "property is not supported for the selected job"));
    EXPECT_EQ(d.OKButton->toolTip(), q("Press the OK button describe the selected property"));
}

TEST_F(PropertyDialogsTest, DialogsOpenOnlyWithAJobSelectedAndLeaveTheStatus)
{
    // A text that neither command writes, so finding it again at the end shows that opening and
    // closing the dialogs left the status line alone.
    host.ShowStatus(shell::vbArrow, q("before"));
    tree->selectNode(q("folder_Daily"));
    commands.Command_ModifyJob_Click();
    commands.Command_DescribeJob_Click();
    EXPECT_TRUE(platform.modalsShown.empty());
    // One box for each refused command; the folder is selected, but it is not a job.
    EXPECT_EQ(platform.boxes.size(), 2u);

    tree->selectNode(q("job_12"));
    commands.Command_ModifyJob_Click();
    commands.Command_DescribeJob_Click();
    ASSERT_EQ(platform.modalsShown.size(), 2u);
    EXPECT_EQ(platform.modalsShown[0], q("frmModifyJob"));
    EXPECT_EQ(platform.modalsShown[1], q("frmDescribeJob"));
    EXPECT_EQ(platform.modalOwners[0], &window);
    EXPECT_EQ(host.statusText(), q("before"));
    // Opening a dialog asks the server for nothing; a call goes out only when OK is pressed.
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(PropertyDialogsTest, OkUntouchedSendsThePromptAsTheName)
{
    fake.answerCode("SetJobProperty", 0, "unknown property");
    // Registered before the command is clicked, because the modal dialog opens and closes within
    // that click.
    platform.drive<jobs::frmModifyJob>([](jobs::frmModifyJob& d) { d.OKButton->click(); });
    commands.Command_ModifyJob_Click();
    const auto calls = fake.callsTo("SetJobProperty");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(text(calls[0].args[0]), "12");
    // The prompt is not filtered out on the client side: it travels as the name, and the server's
    // refusal is what the user sees.
    EXPECT_EQ(text(calls[0].args[1]), kPrompt);
    EXPECT_EQ(text(calls[0].args[2]), "");
    ASSERT_EQ(platform.boxes.size(), 1u);
    // Two blanks after the colon: one belongs to the message, the other stands in the sign
    // position of a number that is not negative.
    EXPECT_EQ(platform.boxes[0].text, q("ModifyJob Error:  0\r\nunknown property"));
}

TEST_F(PropertyDialogsTest, OkSendsTypedOrChosenTextsAndStaysOpenWithTheBusyPointerMeanwhile)
{
    std::vector<std::string> names, values;
    // Starts as the arrow, so the check for the wait cursor fails if the component was never
    // called.
    Qt::CursorShape during = Qt::ArrowCursor;
    bool openAfter = false;
    QWidget* dialog = nullptr;
    testsupport::Answer a;
    // Runs inside the component call and reads the dialog through the pointer, which the drive
    // callback below sets before its first click.
    a.action = testsupport::lookDuringCall([&] { during = dialog->cursor().shape(); });
    // A default answer serves both calls, where a single queued one would cover only the first.
    fake.setDefault("SetJobProperty", a);
    platform.answers = {platform::Answer::Ok, platform::Answer::Ok};
    platform.drive<jobs::frmModifyJob>([&](jobs::frmModifyJob& d) {
        dialog = &d;
        // Typed, not in the list, lower case: sent exactly as typed.
        d.ddlPropertyName->lineEdit()->selectAll();
        // The keys replace the selected prompt. The list contains "NAME", and the text must still
        // go out as "name", not completed or changed in case.
        QTest::keyClicks(d.ddlPropertyName->lineEdit(), q("name"));
        QTest::keyClick(d.ddlPropertyName->lineEdit(), Qt::Key_Return); // no default button: nothing happens
        d.txtNewValue->setPlainText(q("line 1\nline 2"));
        d.OKButton->click();
        // Chosen from the list.
        d.ddlPropertyName->setCurrentIndex(d.ddlPropertyName->findText(q("COMMAND")));
        d.txtNewValue->setPlainText(q("ls -l"));
        d.OKButton->setFocus();
        QTest::keyClick(d.OKButton, Qt::Key_Return); // Enter on the focused button presses it
        // Copied while the dialog is open, because it can no longer be asked once the command has
        // returned.
        openAfter = d.isVisible();
        EXPECT_EQ(d.cursor().shape(), Qt::ArrowCursor);
    });
    commands.Command_ModifyJob_Click();
    for (const auto& c : fake.callsTo("SetJobProperty")) {
        names.push_back(text(c.args[1]));
        values.push_back(text(c.args[2]));
    }
    // Exactly two entries also proves that Return in the name field sent nothing; otherwise there
    // would be a third.
    EXPECT_EQ(names, (std::vector<std::string>{"name", "COMMAND"}));
    // The edit box separates lines with "\n", and the value goes out with "\r\n".
    EXPECT_EQ(values, (std::vector<std::string>{"line 1\r\nline 2", "ls -l"}));
    EXPECT_EQ(during, Qt::WaitCursor);
    EXPECT_TRUE(openAfter);
}

TEST_F(PropertyDialogsTest, ModifyRenamesOnExactNameOnly)
{
    // The rows build on one another: the first renames the node and the other three expect that
    // name to stay. Only the exact upper-case "NAME" changes the tree, although the server accepts
    // all four changes.
    struct Case {
        const char* property;
        const char* value;
        const char* nodeText; // the node's text afterwards
    } cases[] = {
        {"NAME", "Nightly \"full\" backup", "Nightly \"full\" backup"},
        {"name", "lower case twin", "Nightly \"full\" backup"},
        {"Name", "mixed", "Nightly \"full\" backup"},
        {"DESCRIPTION", "text", "Nightly \"full\" backup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        platform.boxes.clear();
        // New variables in each round, since the command takes them by reference and needs
        // something it could change.
        QString p = q(c.property), v = q(c.value);
        bool confirm = true;
        commands.ModifyJob(p, v, confirm);
        EXPECT_EQ(tree->node(q("job_12"))->text, q(c.nodeText));
        EXPECT_EQ(status(), std::make_pair(q("Job has been modified"), int(shell::vbArrow)));
        ASSERT_EQ(platform.boxes.size(), 1u);
        // The box already shows the new name in the first row, so the node is renamed before the
        // message is built. Quotation marks inside the name are not doubled or escaped.
        EXPECT_EQ(platform.boxes[0].text, q("Job \"") + q(c.nodeText) + q("\" has been modified"));
        // Null and not merely empty: no title was passed at all.
        EXPECT_TRUE(platform.boxes[0].title.isNull());
        EXPECT_EQ(platform.boxes[0].buttons, platform::Buttons::Ok);
    }
    // Without the confirmation no box is shown.
    platform.boxes.clear();
    QString p = q("NAME"), v = q("quiet");
    bool confirm = false;
    commands.ModifyJob(p, v, confirm);
    EXPECT_TRUE(platform.boxes.empty());
    EXPECT_EQ(tree->node(q("job_12"))->text, q("quiet"));
    EXPECT_EQ(host.statusText(), q("Job has been modified"));
}

TEST_F(PropertyDialogsTest, ModifyFailureLeavesTheNode)
{
    fake.answerCode("SetJobProperty", -1, "read-only");
    QString p = q("NAME"), v = q("new");
    bool confirm = true;
    commands.ModifyJob(p, v, confirm);
    // The rename depends on the server's consent. After a refusal the tree still shows "Backup",
    // and the status line carries the server's own text.
    EXPECT_EQ(tree->node(q("job_12"))->text, q("Backup"));
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(platform.boxes[0].text, q("ModifyJob Error: -1\r\nread-only"));
    EXPECT_EQ(status(), std::make_pair(q("read-only"), int(shell::vbArrow)));
}

TEST_F(PropertyDialogsTest, DescribeShowsTheValueOrNotAvailable)
{
    // Only blanks count as nothing: "" and three blanks give "[N/A]", while tabs are kept as a
    // value, even between blanks. A value with real content keeps its outer blanks, so " x " is
    // shown as " x ".
    struct Case {
        const char* value;
        const char* shown;
    } cases[] = {
        {"", "[N/A]"},    {"   ", "[N/A]"}, {" x ", " x "},
        {"\t\t", "\t\t"}, {"Y", "Y"},       {"two\r\nlines", "two\r\nlines"},
        {" \t ", " \t "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        testsupport::Answer a;
        // Position 2 is the value, after the job number and the property name, counted from zero.
        a.outs[2] = std::string(c.value);
        fake.answer("GetJobProperty", a);
        QString p = q("DESCRIPTION");
        EXPECT_EQ(commands.DescribeJob(p), q(c.shown));
        // The calls of earlier rounds stay in the record, so the last one is the one made just
        // now.
        const auto call = fake.calls().back();
        EXPECT_EQ(call.method, "GetJobProperty");
        EXPECT_EQ(text(call.args[0]), "12");
        EXPECT_EQ(text(call.args[1]), "DESCRIPTION");
        // Without a full stop here, whereas the job log command ends with "Ready." and one.
        EXPECT_EQ(status(), std::make_pair(q("Ready"), int(shell::vbArrow)));
    }
    EXPECT_TRUE(platform.boxes.empty());
}

TEST_F(PropertyDialogsTest, DescribeDialogFillsTheValueAndEmptiesItAfterAFailedRead)
{
    testsupport::Answer ok;
    ok.outs[2] = std::string("09:00");
    Qt::CursorShape during = Qt::ArrowCursor;
    QWidget* dialog = nullptr;
    ok.action = testsupport::lookDuringCall([&] { during = dialog->cursor().shape(); });
    // Answers are used in the order given: the first click succeeds and the second one fails.
    fake.answer("GetJobProperty", ok);
    fake.answerCode("GetJobProperty", 0, "no such property");
    QString afterFirst, duringBox, afterSecond;
    // Runs while the error box is up and finds the value box by its object name, which must
    // therefore stay "txtValue". If no dialog is active, a marker text is recorded instead of
    // following a null pointer.
    platform.onBox = [&](const testsupport::ShownBox&) {
        duringBox = QApplication::activeModalWidget()
                        ? QApplication::activeModalWidget()->findChild<QPlainTextEdit*>(q("txtValue"))->toPlainText()
                        : q("<no dialog>");
    };
    platform.drive<jobs::frmDescribeJob>([&](jobs::frmDescribeJob& d) {
        dialog = &d;
        d.ddlPropertyName->setCurrentIndex(d.ddlPropertyName->findText(q("START_TIME")));
        d.OKButton->click();
        EXPECT_EQ(during, Qt::WaitCursor);
        EXPECT_EQ(d.cursor().shape(), Qt::ArrowCursor);
        afterFirst = d.txtValue->toPlainText();
        // Typed text that is not in the list is sent as it is; the fake then answers with the
        // failure.
        d.ddlPropertyName->setEditText(q("NO_SUCH"));
        d.OKButton->click();
        afterSecond = d.txtValue->toPlainText();
        EXPECT_TRUE(d.isVisible()) << "the dialog stays open";
        d.CancelButton->click();
        EXPECT_FALSE(d.isVisible());
    });
    commands.Command_DescribeJob_Click();
    EXPECT_EQ(afterFirst, q("09:00"));
    EXPECT_EQ(duringBox, q("09:00")) << "emptied once the message box is dismissed";
    // The old value must not stay beside the new property name, where it would look like its
    // value.
    EXPECT_EQ(afterSecond, q(""));
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(platform.boxes[0].text, q("DescribeJob Error:  0\r\nno such property"));
    EXPECT_EQ(status(), std::make_pair(q("no such property"), int(shell::vbArrow)));
    // The error text is fetched twice in all over the one good and the one failed call.
    EXPECT_EQ(fake.lastErrorReads(), 2);
}

TEST_F(PropertyDialogsTest, EscClosesEitherDialog)
{
    // Both start as true, so a dialog that never opened would leave its flag set and fail the
    // test.
    bool modifyOpen = true, describeOpen = true;
    platform.drive<jobs::frmModifyJob>([&](jobs::frmModifyJob& d) {
        // The key goes to the inner line edit here and to the multi-line box below, so neither
        // control may keep Esc from the dialog.
        QTest::keyClick(d.ddlPropertyName->lineEdit(), Qt::Key_Escape);
        modifyOpen = d.isVisible();
    });
    platform.drive<jobs::frmDescribeJob>([&](jobs::frmDescribeJob& d) {
        QTest::keyClick(d.txtValue, Qt::Key_Escape);
        describeOpen = d.isVisible();
    });
    commands.Command_ModifyJob_Click();
    commands.Command_DescribeJob_Click();
    EXPECT_FALSE(modifyOpen);
    EXPECT_FALSE(describeOpen);
    // Closing with Esc must not act like OK: nothing is sent to the component.
    EXPECT_TRUE(fake.calls().empty());
}

} // namespace
} // namespace jobstest
