// Create Job: the definition dialog, its template loading and the creation call.
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <sys/stat.h>

#include "jobs/PropertyOrder.h"
#include "jobs/frmCreateJob.h"
#include "platform/Paths.h"
#include "platform/Twips.h"
#include "tests/jobs/JobsFixture.h"

namespace jobstest {
namespace {

// These lines hold the expected definition apart from the dialog's own copy, so a change to either
// one fails the comparisons. The array holds no line breaks; sampleBytes() puts them in.
const char* const kSampleLines[] = {
    "; Comments: this simple job will start Notepad on",
    ";                   the first business day of every month",
    ";                   In case if an error occurs the job will",
    ";                   send an email message to the specified",
    ";                   recipient.",
    "[Variables]",
    "NAME = Dynamic COM+ job",
    "JOB_TYPE = P",
    "COMMAND = notepad.exe",
    "SCHEDULE_TYPE = M",
    "MONTHLY_TYPE = T",
    "DAY_NUMBER = First",
    "DAY_NAME = Weekday",
    "SLIDE_HOLIDAY = Y",
    "START_TIME = 09:00",
    "SKIP = N",
    "ASYNC = Y",
    "MSG_ERROR = Y",
    "MSG_EMAIL = Y",
    "MSG_ACCOUNT = your email profile here",
    "MSG_PASSWORD = your email password here",
    "MSG_RECIPIENT = email recipient here",
    "DESCRIPTION=Every month on the first business day this job kicks off the Windows Notepad.",
};

std::string sampleBytes()
{
    std::string s;
    for (const char* line : kSampleLines) {
        // The separator goes before each line but the first, so 23 lines get 22 CR LF pairs and
        // the text ends without a break. The test relies on the first line not being empty: an
        // empty one would leave s empty and lose its separator.
        if (!s.empty())
            s += "\r\n";
        s += line;
    }
    return s;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    // A failed open ends only this helper, because ASSERT_TRUE returns from the function it stands
    // in; the calling test runs on. The bytes are flushed when f is destroyed, so the file is
    // complete once the helper returns.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

struct CreateJobTest : JobsFixture {
    QTemporaryDir dir;

    // Queues a driver for the create dialog.
    void drive(std::function<void(jobs::frmCreateJob&)> f) { platform.drive<jobs::frmCreateJob>(std::move(f)); }
    void pressOk()
    {
        // This only queues the click. It has to come before Command_CreateJob_Click(), which shows
        // the dialog modally and would otherwise have nothing to press a button in it.
        drive([](jobs::frmCreateJob& d) { d.cmdOK->click(); });
    }
    // CreateJob answers `id`; the three reads answer name, disabled and folder.
    void answerCreation(std::int32_t id, const char* name, const char* disabled, const char* folder)
    {
        // The three property answers are used up in the order they are queued, so they must follow
        // the command's reads: NAME, DISABLED, FOLDER_NAME. With (41, "Dynamic COM+ job", "N",
        // "Monthly") the tree ends up with job_41 and folder_Monthly.
        fake.answerCode("CreateJob", id);
        for (const char* value : {name, disabled, folder}) {
            testsupport::Answer a;
            // Index 2 is the third argument of GetJobProperty, the output; the job id and the
            // property name come before it.
            a.outs[2] = std::string(value);
            fake.answer("GetJobProperty", a);
        }
    }
};

TEST(CreateJobSample, IsTheTwentyThreeLineDefinition)
{
    const QString sample = jobs::frmCreateJob::sampleDefinition();
    EXPECT_EQ(sample.toStdString(), sampleBytes());
    // Of the 712 characters 44 are the 22 CR LF pairs, which leaves 668 for the lines themselves.
    EXPECT_EQ(sample.size(), 712);
    EXPECT_EQ(sample.count(q("\r\n")), 22);
    EXPECT_FALSE(sample.endsWith(q("\n")));
    for (int line = 2; line <= 5; ++line)
        EXPECT_TRUE(sample.split(q("\r\n"))[line - 1].startsWith(q(";") + QString(19, QLatin1Char(' ')) + q("")))
            << line;
}

TEST_F(CreateJobTest, DialogLayoutAndFocus)
{
    jobs::frmCreateJob d(platform, &window);
    EXPECT_EQ(d.windowTitle(), q("Enter complete or partial job definition"));
    EXPECT_EQ(d.size(), QSize(platform::twips(6030), platform::twips(3225)));
    EXPECT_EQ(d.pos(), QPoint(platform::twips(2760), platform::twips(3750)));
    EXPECT_FALSE(d.windowFlags() & Qt::WindowMinMaxButtonsHint);
    EXPECT_TRUE(d.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(d.findChild<QLabel*>(q("lblHeader"))->text(), q("Job Definition:"));
    EXPECT_EQ(d.txtJobDefinition->geometry(), platform::twipsRect(120, 360, 4335, 2775));
    EXPECT_EQ(d.txtJobDefinition->toolTip(), q("Enter job definition here. To paste job definition from a template "
                                               "click the Template button."));
    EXPECT_EQ(d.cmdOK->geometry(), platform::twipsRect(4680, 360, 1215, 375));
    EXPECT_EQ(d.cmdCancel->geometry(), platform::twipsRect(4680, 840, 1215, 375));
    EXPECT_EQ(d.cmdTemplate->geometry(), platform::twipsRect(4680, 2760, 1215, 375));
    EXPECT_EQ(d.cmdTemplate->text(), q("&Template..."));
    // A push button in a QDialog is autoDefault unless told otherwise, and Enter could then press
    // it. Both properties have to be off for Enter to belong to the text box alone.
    EXPECT_FALSE(d.cmdOK->isDefault());
    EXPECT_FALSE(d.cmdOK->autoDefault());
    EXPECT_FALSE(d.Succeeded);

    d.show();
    // focusWidget() answers only for an active window, so the dialog is shown and activated and
    // the pending events are handled before the focus is read.
    d.activateWindow();
    QApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), d.txtJobDefinition);
    QWidget* order[] = {d.cmdOK, d.cmdCancel, d.cmdTemplate};
    QWidget* w = d.txtJobDefinition;
    for (QWidget* next : order) {
        w = w->nextInFocusChain();
        // The focus chain also holds widgets that take no focus, such as labels. Skipping them
        // leaves the order the Tab key follows: box, OK, Cancel, Template.
        while (w->focusPolicy() == Qt::NoFocus)
            w = w->nextInFocusChain();
        EXPECT_EQ(w, next);
    }
}

TEST_F(CreateJobTest, EnterInTheBoxMakesANewLineAndDoesNotPressOk)
{
    jobs::frmCreateJob d(platform, &window);
    d.show();
    d.txtJobDefinition->setFocus();
    // The box opens with the sample, which has no closing break. Typing at its end therefore needs
    // the first Return to start a new line, and that break must come back as CR LF like those of
    // the sample.
    d.txtJobDefinition->moveCursor(QTextCursor::End);
    QTest::keyClick(d.txtJobDefinition, Qt::Key_Return);
    QTest::keyClicks(d.txtJobDefinition, q("SKIP = Y"));
    QTest::keyClick(d.txtJobDefinition, Qt::Key_Enter);
    EXPECT_FALSE(d.Succeeded);
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.definitionText().toStdString(), sampleBytes() + "\r\nSKIP = Y\r\n");
    // Shift+Enter makes the same line break, not a character of its own.
    QTest::keyClicks(d.txtJobDefinition, q("ASYNC = N"));
    // Qt's text control normally inserts the line separator character U+2028 for this key, which
    // would stay inside the block instead of starting a new one.
    QTest::keyClick(d.txtJobDefinition, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(d.definitionText().toStdString(), sampleBytes() + "\r\nSKIP = Y\r\nASYNC = N\r\n");
}

TEST_F(CreateJobTest, OkWithTheBoxUntouchedSendsTheSampleByteExact)
{
    answerCreation(41, "Dynamic COM+ job", "N", "Monthly");
    pressOk();
    commands.Command_CreateJob_Click();

    ASSERT_EQ(platform.modalsShown.size(), 1u);
    EXPECT_EQ(platform.modalsShown[0], q("frmCreateJob"));
    EXPECT_EQ(platform.modalOwners[0], &window);
    const auto calls = fake.calls();
    // One creation and three property reads. The reads use the id that CreateJob returned, so they
    // can only follow it.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].method, "CreateJob");
    ASSERT_EQ(calls[0].args.size(), 1u);
    EXPECT_EQ(text(calls[0].args[0]), sampleBytes());
    const char* names[] = {"NAME", "DISABLED", "FOLDER_NAME"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[1 + i].method, "GetJobProperty");
        ASSERT_EQ(calls[1 + i].args.size(), 3u);
        EXPECT_EQ(text(calls[1 + i].args[0]), "41");
        EXPECT_EQ(text(calls[1 + i].args[1]), names[i]);
        EXPECT_EQ(text(calls[1 + i].args[2]), "") << "each output starts empty";
    }
    EXPECT_EQ(status(), std::make_pair(q("Job \"Dynamic COM+ job\" has been created"), int(shell::vbArrow)));
    // Added and selected, with its folder, in a tree that was never filled.
    ASSERT_TRUE(tree->selectedNode());
    EXPECT_EQ(tree->selectedNode()->key, q("job_41"));
    EXPECT_EQ(tree->selectedNode()->text, q("Dynamic COM+ job"));
    // Picture 3 is that of an enabled job, chosen because DISABLED was answered with "N"; a "Y"
    // gives picture 5, as the test with job id zero shows.
    EXPECT_EQ(tree->selectedNode()->image, 3);
    EXPECT_TRUE(tree->contains(q("folder_Monthly")));
    EXPECT_TRUE(platform.boxes.empty());
}

TEST_F(CreateJobTest, CancelEscAndCloseBoxCreateNothing)
{
    host.ShowStatus(shell::vbArrow, q("before"));
    // Each ending runs in a dialog of its own. Esc is sent once to the text box and once to a
    // button, because the focused widget sees the key first and an editor could keep it to itself.
    const std::function<void(jobs::frmCreateJob&)> endings[] = {
        [](jobs::frmCreateJob& d) { d.cmdCancel->click(); },
        [](jobs::frmCreateJob& d) { QTest::keyClick(d.txtJobDefinition, Qt::Key_Escape); },
        [](jobs::frmCreateJob& d) { QTest::keyClick(d.cmdOK, Qt::Key_Escape); },
        [](jobs::frmCreateJob& d) { d.close(); },
        [](jobs::frmCreateJob& d) {
            // Typed text, then Cancel: nothing is sent.
            d.txtJobDefinition->setPlainText(q("NAME = typed"));
            d.cmdCancel->click();
        },
    };
    // A creation first: a later Cancel must not reuse anything of it.
    answerCreation(5, "A", "N", "F");
    pressOk();
    commands.Command_CreateJob_Click();
    // The baseline is the four calls of the successful creation. The count must be the same after
    // all the endings, so neither a CreateJob nor a property read may be added.
    const auto created = fake.calls().size();
    // The creation has replaced the status text, so it is set again here; otherwise the last check
    // would find the creation message instead of "before".
    host.ShowStatus(shell::vbArrow, q("before"));
    for (const auto& ending : endings) {
        // Starting from false also catches a driver that never ran. Capturing it by reference
        // works because the command returns only after the dialog has ended, while the variable
        // still exists.
        bool hidden = false;
        drive([&](jobs::frmCreateJob& d) {
            EXPECT_FALSE(d.Succeeded);
            EXPECT_EQ(d.definitionText(), jobs::frmCreateJob::sampleDefinition()) << "every opening starts afresh";
            ending(d);
            hidden = !d.isVisible();
        });
        commands.Command_CreateJob_Click();
        EXPECT_TRUE(hidden);
    }
    EXPECT_EQ(fake.calls().size(), created);
    EXPECT_EQ(status(), std::make_pair(q("before"), int(shell::vbArrow)));
}

TEST_F(CreateJobTest, EmptyBoxIsSentAndANegativeResultIsReported)
{
    fake.answerCode("CreateJob", -3, "definition is empty");
    drive([](jobs::frmCreateJob& d) {
        // An emptied box is a definition like any other: the empty text is sent, and the sample
        // does not take its place.
        d.txtJobDefinition->clear();
        d.cmdOK->click();
    });
    commands.Command_CreateJob_Click();
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u) << "no property is read after a failure";
    EXPECT_EQ(text(calls[0].args[0]), "");
    ASSERT_EQ(platform.boxes.size(), 1u);
    // The box shows the method, the code and the message, while the status line gets the message
    // alone. The tree stays empty because nodes are added only after a result that is not
    // negative.
    EXPECT_EQ(platform.boxes[0].text, q("CreateJob Error: -3\r\ndefinition is empty"));
    EXPECT_EQ(status(), std::make_pair(q("definition is empty"), int(shell::vbArrow)));
    EXPECT_EQ(tree->nodeCount(), 0);
}

TEST_F(CreateJobTest, ResultZeroIsJobIdZeroAndFailedReadsGoOnWithWhatCameBack)
{
    // Only a negative result means failure, so 0 has to be treated as a real id and lead to the
    // key job_0.
    fake.answerCode("CreateJob", 0);
    fake.answerCode("GetJobProperty", 0, "no such job"); // NAME: failed, output left empty
    // The second queued answer goes to DISABLED although the read of NAME failed before it. Its
    // "Y" selects picture 5, and the third answer still gives the folder.
    testsupport::Answer disabled;
    disabled.outs[2] = std::string("Y");
    fake.answer("GetJobProperty", disabled);
    testsupport::Answer folder;
    folder.outs[2] = std::string("Ad hoc");
    fake.answer("GetJobProperty", folder);
    pressOk();
    commands.Command_CreateJob_Click();

    const auto reads = fake.callsTo("GetJobProperty");
    ASSERT_EQ(reads.size(), 3u);
    for (const auto& r : reads)
        EXPECT_EQ(text(r.args[0]), "0");
    EXPECT_TRUE(platform.boxes.empty()) << "a failed read is not reported";
    EXPECT_EQ(host.statusText(), q("Job \"\" has been created"));
    ASSERT_TRUE(tree->node(q("job_0")));
    EXPECT_EQ(tree->node(q("job_0"))->text, q(""));
    EXPECT_EQ(tree->node(q("job_0"))->image, 5);
    EXPECT_TRUE(tree->contains(q("folder_Ad hoc")));
}

TEST_F(CreateJobTest, TemplateReplacesTheBoxByteForByte)
{
    // QPlainTextEdit's plain text gives every break back as LF and a no-break space as an ordinary
    // space. The cases with CR breaks and with the bytes C2 A0 therefore fail if the definition is
    // simply taken from the box after loading. In the 8-bit case the single byte E9 becomes the
    // character U+00E9, which is sent as the two bytes C3 A9.
    struct Case {
        const char* name;
        QByteArray bytes;
        std::string sent; // what OK sends
    } cases[] = {
        {"CR LF lines", QByteArray("; t\r\n[Variables]\r\nNAME = a\r\n"), "; t\r\n[Variables]\r\nNAME = a\r\n"},
        {"LF lines", QByteArray("[Variables]\nNAME = b\nCOMMAND = ls -l"), "[Variables]\nNAME = b\nCOMMAND = ls -l"},
        {"empty file", QByteArray(), ""},
        {"UTF-8", QByteArray("NAME = caf\xc3\xa9 \xe2\x82\xac"), "NAME = caf\xc3\xa9 \xe2\x82\xac"},
        // Not UTF-8: each byte is one character, nothing is lost.
        {"8-bit", QByteArray("NAME = caf\xe9"), "NAME = caf\xc3\xa9"},
        {"tabs and no-break space", QByteArray("NAME\t=\xc2\xa0x"), "NAME\t=\xc2\xa0x"},
        {"mixed and lone CR breaks", QByteArray("a\r\nb\nc\rd\r\n"), "a\r\nb\nc\rd\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(q("t.ini"));
        writeFile(path, c.bytes);
        platform.fileAnswers.push_back(path);
        // A negative result ends the command after the one call, so no property answers have to be
        // queued for each case.
        fake.answerCode("CreateJob", -1);
        drive([](jobs::frmCreateJob& d) {
            // Text typed beforehand shows that loading replaces the contents rather than adding to
            // them. It matters most for the empty file, which must leave the box empty.
            d.txtJobDefinition->setPlainText(q("typed by the operator"));
            d.cmdTemplate->click();
            d.cmdOK->click();
        });
        commands.Command_CreateJob_Click();
        ASSERT_FALSE(fake.callsTo("CreateJob").empty());
        // The recorded calls add up over the cases, so the last one belongs to the current file.
        // The assertion before it keeps back() from being called on an empty list.
        EXPECT_EQ(text(fake.callsTo("CreateJob").back().args[0]), c.sent);
    }
    ASSERT_FALSE(platform.fileRequests.empty());
    const testsupport::FileRequest& r = platform.fileRequests[0];
    EXPECT_EQ(r.title, q("Select Template File"));
    EXPECT_EQ(r.initialFolder, platform::mapWindowsPath(q("C:\\Program Files\\Zarnex Scheduler 2.0\\Template")));
    EXPECT_EQ(r.fileName, q("*.ini"));
}

TEST_F(CreateJobTest, TemplateLoadedTwiceKeepsTheLastAndTheBoxShowsItsLines)
{
    writeFile(dir.filePath(q("a.ini")), "NAME = a\r\nJOB_TYPE = P");
    writeFile(dir.filePath(q("b.ini")), "NAME = b");
    platform.fileAnswers = {dir.filePath(q("a.ini")), dir.filePath(q("b.ini"))};
    jobs::frmCreateJob d(platform, &window);
    d.cmdTemplate->click();
    // The CR LF pair must count as one break: two blocks, with no empty block between them and no
    // CR left in the text of either.
    EXPECT_EQ(d.txtJobDefinition->blockCount(), 2);
    EXPECT_EQ(d.txtJobDefinition->document()->findBlockByNumber(1).text(), q("JOB_TYPE = P"));
    d.cmdTemplate->click();
    EXPECT_EQ(d.definitionText(), q("NAME = b"));
    EXPECT_EQ(platform.fileRequests.size(), 2u) << "the dialog is set up anew at every press";
}

TEST_F(CreateJobTest, TemplateCancelledMissingOrUnreadableKeepsTheBox)
{
    jobs::frmCreateJob d(platform, &window);
    d.txtJobDefinition->setPlainText(q("mine"));
    // The three answers are used in turn: the operator cancels, picks a path where no file exists,
    // and picks a folder.
    platform.fileAnswers = {std::nullopt, dir.filePath(q("missing.ini")), dir.path()};
    for (int i = 0; i < 3; ++i) {
        d.cmdTemplate->click();
        EXPECT_EQ(d.definitionText(), q("mine")) << i;
    }
    EXPECT_TRUE(platform.boxes.empty()) << "cancel, a missing file or a folder tell nothing";

    // Files that exist but cannot be read, for every user root included: one whose reading fails, and one
    // far larger than a definition (sparse, 4 GiB), which is refused instead of being read into memory.
    const QString huge = dir.filePath(q("huge.ini"));
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The cast comes before the shift because 4 << 30 is 4294967296, too large for a 32-bit
        // int. The inner scope closes the file before the dialog opens it.
        ASSERT_TRUE(file.resize(qint64(4) << 30));
    }
    // On Linux /proc/self/mem can be opened, but reading from its start fails because address 0 is
    // not mapped. That reaches the read error without relying on file permissions, which do not
    // hold root back.
    const std::vector<QString> unreadable{q("/proc/self/mem"), huge};
    for (const QString& path : unreadable) {
        SCOPED_TRACE(path.toStdString());
        platform.boxes.clear();
        platform.fileAnswers.push_back(path);
        d.cmdTemplate->click();
        EXPECT_EQ(d.definitionText(), q("mine"));
        ASSERT_EQ(platform.boxes.size(), 1u);
        // Only the beginning is compared, since the reason that follows the line break differs
        // between a failed read and a refused size.
        EXPECT_TRUE(platform.boxes[0].text.startsWith(q("The template file \"") + path + q("\" cannot be read:\r\n")))
            << platform.boxes[0].text.toStdString();
        EXPECT_EQ(platform.boxes[0].buttons, platform::Buttons::Ok);
    }
}

TEST_F(CreateJobTest, ShippedTemplatesLoadAsTheyAreAndUseKnownProperties)
{
    const QDir folder(platform::mapWindowsPath(q("C:\\Program Files\\Zarnex Scheduler 2.0\\Template")));
    const QStringList files = folder.entryList({q("*.ini")}, QDir::Files);
    // Without a minimum count an empty or misplaced folder would let the loop run zero times and
    // the test pass.
    ASSERT_GE(files.size(), 2) << folder.path().toStdString();
    for (const QString& name : files) {
        SCOPED_TRACE(name.toStdString());
        const QString path = folder.filePath(name);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        platform.fileAnswers.push_back(path);
        jobs::frmCreateJob d(platform, &window);
        d.cmdTemplate->click();
        EXPECT_EQ(d.definitionText().toUtf8(), bytes);

        // The definition text's own form: every line ends with CR LF, and no CR or LF stands alone.
        ASSERT_TRUE(bytes.endsWith("\r\n"));
        QByteArray rest = bytes;
        // With the pairs taken out, any CR or LF left over stood alone. For example "a\r\nb\n"
        // becomes "ab\n" and fails.
        rest.replace("\r\n", "");
        EXPECT_FALSE(rest.contains('\r') || rest.contains('\n'));

        bool variables = false, program = false, command = false;
        // At most one space is accepted before the equals sign, and one after it is kept out of
        // the value. Both "SKIP = N" and "DESCRIPTION=Every" match; the first yields SKIP and N.
        static const QRegularExpression property(q("^([A-Z_]+) ?= ?(.*)$"));
        for (const QString& line : QString::fromUtf8(bytes).split(q("\r\n"), Qt::SkipEmptyParts)) {
            if (line.startsWith(QLatin1Char(';')))
                continue;
            // The section line has to be handled before the property pattern, which it does not
            // match; any other section name stops the test there.
            if (line == q("[Variables]")) {
                variables = true;
                continue;
            }
            const auto m = property.match(line);
            ASSERT_TRUE(m.hasMatch()) << line.toStdString();
            EXPECT_TRUE(jobs::jobPropertyNames().contains(m.captured(1))) << line.toStdString();
            // The whole line is compared, so "JOB_TYPE=P" would match the property pattern and yet
            // not count here. The flags are gathered over all lines, which leaves the order of the
            // properties free.
            program = program || line == q("JOB_TYPE = P");
            command = command || (m.captured(1) == q("COMMAND") && !m.captured(2).isEmpty());
        }
        EXPECT_TRUE(variables);
        EXPECT_TRUE(program);
        EXPECT_TRUE(command);
    }
}

} // namespace
} // namespace jobstest
