// View Job Log: the temporary file, the viewer and the HTML view that loads nothing but the page.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <cerrno>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jobs/frmWebBrowser.h"
#include "platform/HtmlView.h"
#include "platform/Paths.h"
#include "platform/Twips.h"
#include "tests/jobs/JobsFixture.h"

namespace jobstest {
namespace {

// Drives the View Job Log command from the click to the removal of its temporary file, then checks
// the HTML view on its own. In the command tests the fake component answers GetJobLog, the command
// writes the answer to logFile and opens the viewer, and a callback registered beforehand looks at
// file and viewer while both still exist. What the callback sees goes into local variables, which
// the test compares after the command returns. The view tests skip the command: they write a page
// into a temporary folder, or pass its text directly, and then examine the text, scroll bars, file
// accesses and count of refused resources.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    // The marker keeps a file that cannot be opened apart from an empty one, so a missing log
    // never passes for an empty log.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Looks at the name itself through lstat, so a dangling link or a pipe counts as existing. A check
// that followed links would report a dangling link as absent.
bool exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Tells whether anything opened or read a file since the watch began.
class OpenWatch {
public:
    // The file must already exist, otherwise no watch is made and valid() is false. Accesses made
    // before this point are not recorded, so the watch has to start after the file is written and
    // before the page is opened.
    explicit OpenWatch(const QString& path)
    {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            wd_ = ::inotify_add_watch(fd_, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS);
    }
    ~OpenWatch()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool valid() const { return fd_ >= 0 && wd_ >= 0; }
    // With no event waiting, the non-blocking read fails at once with -1, which counts as
    // untouched. It gives the same answer when the watch was never set up, so callers check
    // valid() first. Reading also consumes the events, so a second call reports just what happened
    // since the first.
    bool touched()
    {
        // The kernel fills the buffer with whole inotify_event records, hence the alignment. A
        // buffer too small for one record would make the read fail and look like an untouched
        // file.
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        return n > 0;
    }

private:
    int fd_ = -1;
    int wd_ = -1;
};

struct LogViewerTest : JobsFixture {
    QTemporaryDir runtime;
    // Member initializers run before the constructor body, so this holds the value from before the
    // test replaces it.
    QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    QString logFile;

    LogViewerTest()
    {
        // The private temporary folder lives in a folder of the test's own.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        // Mapped after the variable is set, so the path falls inside the test's own folder. The
        // tests that plant something at this path also count on its parent folder existing by now.
        logFile = platform::mapWindowsPath(q("c:\\temp\\joblog.htm"));
        // Leaves job 12 "Backup" selected, the job that the command acts on unless a test changes
        // the selection.
        fillTree();
    }
    // This body runs before the members are destroyed, so the variable stops naming the temporary
    // folder before that folder is deleted.
    ~LogViewerTest() override { qputenv("XDG_RUNTIME_DIR", savedRuntime); }

    void answerLog(const std::string& log)
    {
        testsupport::Answer a;
        // Index 1, counted from zero, is the second argument of GetJobLog: it goes in as an empty
        // text and comes back holding the page.
        a.outs[1] = log;
        fake.answer("GetJobLog", a);
    }
    // Register the callback before the click, because the command shows the viewer and finishes
    // with it before returning. Variables captured by reference must live until then.
    void drive(std::function<void(jobs::frmWebBrowser&)> f) { platform.drive<jobs::frmWebBrowser>(std::move(f)); }
};

// Covers both ways of having no job: a folder is selected, or the tree has no nodes at all. Each
// click gives one message box, two in total, and stops before the status line is touched.
TEST_F(LogViewerTest, NothingIsCalledWithoutASelectedJob)
{
    tree->selectNode(q("folder_Daily"));
    commands.Command_GetJobLog_Click();
    emptyTree();
    commands.Command_GetJobLog_Click();
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(platform.boxes.size(), 2u);
    EXPECT_TRUE(platform.modalsShown.empty());
    EXPECT_TRUE(host.statusText().isEmpty());
}

TEST_F(LogViewerTest, ShowsTheLogFromAPrivateFileAndRemovesItAfterwards)
{
    // The accented letter is two UTF-8 bytes and the page names no character set. The test expects
    // the file to keep those bytes and the view to show them as one letter.
    const std::string log = "<html><body><h1>Job log: Backup</h1><p>caf\xc3\xa9 ran</p></body></html>";
    std::pair<QString, int> duringCall, duringView;
    testsupport::Answer a;
    a.outs[1] = log;
    // Runs while the call to the component is in progress, the one moment when the retrieval
    // message and the hourglass can be observed.
    a.action = testsupport::lookDuringCall([&] { duringCall = {host.statusText(), host.pointer()}; });
    fake.answer("GetJobLog", a);
    QByteArray written;
    mode_t mode = 0;
    QString title, shownText;
    drive([&](jobs::frmWebBrowser& v) {
        duringView = status();
        written = readAll(logFile);
        // The type and permissions have to be read here, since the file is gone once the command
        // returns. lstat would show a link as a link and not as its target.
        struct stat st {};
        ::lstat(QFile::encodeName(logFile).constData(), &st);
        mode = st.st_mode;
        title = v.windowTitle();
        shownText = v.brwWebBrowser->toPlainText();
        v.Command1->click();
    });
    commands.Command_GetJobLog_Click();

    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "GetJobLog");
    ASSERT_EQ(calls[0].args.size(), 3u);
    EXPECT_EQ(text(calls[0].args[0]), "12");
    // The slot for the returned page, empty on the way in.
    EXPECT_EQ(text(calls[0].args[1]), "");
    EXPECT_EQ(calls[0].args[2], remote::Value(true));
    EXPECT_EQ(duringCall, std::make_pair(q("Retrieving job log..."), int(shell::vbHourglass)));

    ASSERT_EQ(platform.modalsShown.size(), 1u);
    EXPECT_EQ(platform.modalsShown[0], q("frmWebBrowser"));
    EXPECT_EQ(platform.modalOwners[0], &window);
    EXPECT_EQ(written.toStdString(), log) << "the page as the server sent it";
    EXPECT_TRUE(S_ISREG(mode));
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(mode & 0777, 0600u);
    EXPECT_EQ(QFileInfo(logFile).fileName(), q("joblog.htm"));
    struct stat folder {};
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(logFile).path()).constData(), &folder), 0);
    // Tests just the group and other bits; a folder with mode 0700 gives 0700 & 0077 = 0.
    EXPECT_EQ(folder.st_mode & 0077, 0u) << "the folder is private";
    EXPECT_EQ(title, q("Job Log - Backup"));
    EXPECT_TRUE(shownText.contains(q("caf\u00e9 ran")));
    EXPECT_EQ(duringView, std::make_pair(q("Displaying log in a Web Browser control..."), int(shell::vbHourglass)));

    EXPECT_FALSE(exists(logFile));
    // Both halves of the status must be put back: the message returns to "Ready." and the pointer
    // to the arrow.
    EXPECT_EQ(status(), std::make_pair(q("Ready."), int(shell::vbArrow)));
    EXPECT_TRUE(platform.boxes.empty());
    EXPECT_EQ(unloads, 0);
}

TEST_F(LogViewerTest, EmptyLogStillMakesTheFileAndAnEmptyPageAndTheTitleFollowsARename)
{
    // The new text is set on the node alone, so the title can match only if the command reads the
    // tree at the time of the click. The quotes must come through unchanged.
    tree->setSelectedText(q("Renamed \"job\""));
    answerLog("");
    bool fileThere = false;
    // Starts as "x" so that a viewer that never opened cannot pass for one showing an empty page.
    QString title, shown = q("x");
    drive([&](jobs::frmWebBrowser& v) {
        // The emptiness check also fails for an unreadable file, because readAll then returns its
        // marker text.
        fileThere = exists(logFile) && readAll(logFile).isEmpty();
        title = v.windowTitle();
        shown = v.brwWebBrowser->toPlainText();
    });
    commands.Command_GetJobLog_Click();
    EXPECT_TRUE(fileThere);
    EXPECT_EQ(title, q("Job Log - Renamed \"job\""));
    EXPECT_EQ(shown, q(""));
    EXPECT_FALSE(exists(logFile));
}

TEST_F(LogViewerTest, FailedRetrievalReportsThenUnloadsAndWritesNothing)
{
    // Zero and positive codes such as 2 count as failures here, not just negative ones.
    for (std::int32_t code : {0, 2, -1}) {
        SCOPED_TRACE(code);
        platform.boxes.clear();
        unloads = 0;
        fake.answerCode("GetJobLog", code, "session expired");
        commands.Command_GetJobLog_Click();
        ASSERT_EQ(platform.boxes.size(), 1u);
        // A number that is not negative carries a blank where the sign would stand. Code 2
        // therefore gives "GetJobLog Error:  2" with two blanks after the colon, and code -1 gives
        // "GetJobLog Error: -1" with one.
        const QString number = code < 0 ? QString::number(code) : q(" ") + QString::number(code);
        EXPECT_EQ(platform.boxes[0].text, q("GetJobLog Error: ") + number + q("\r\nsession expired"));
        // The error text stays in the status line after the box, while the pointer is already back
        // to the arrow.
        EXPECT_EQ(status(), std::make_pair(q("session expired"), int(shell::vbArrow)));
        EXPECT_EQ(unloads, 1);
        EXPECT_TRUE(platform.modalsShown.empty());
        EXPECT_FALSE(exists(logFile));
    }
}

TEST_F(LogViewerTest, PlantedFilesAreReplacedNeverFollowed)
{
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath(q("victim.txt"));
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("precious");
    }
    // Puts a symbolic link in the place where the command will write its log. It fails if that
    // name is still taken.
    auto link = [&](const QString& target) {
        return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(logFile).constData()) == 0;
    };
    // Each entry puts a different obstacle at logFile. An entry can be planted only because the
    // round before ended with the name free again, which every round checks.
    struct Plant {
        const char* name;
        std::function<void()> make;
    } plants[] = {
        {"link to another file", [&] { ASSERT_TRUE(link(victim)); }},
        {"dangling link", [&] { ASSERT_TRUE(link(elsewhere.filePath(q("new")))); }},
        {"pipe", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(logFile).constData(), 0600), 0); }},
        {"stale file",
         [&] {
             QFile f(logFile);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             // Longer than the new page, 25 bytes against 14, so writing over it without
             // truncating would leave 11 old bytes at the end and fail the content check.
             f.write("an older, longer log page");
         }},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        plant.make();
        answerLog("<p>new log</p>");
        bool regular = false;
        QByteArray content;
        drive([&](jobs::frmWebBrowser&) {
            struct stat st {};
            // A link left in place would show up here as a link, even if reading through it gave
            // the right content.
            regular = ::lstat(QFile::encodeName(logFile).constData(), &st) == 0 && S_ISREG(st.st_mode);
            content = readAll(logFile);
        });
        commands.Command_GetJobLog_Click();
        EXPECT_TRUE(regular);
        EXPECT_EQ(content, QByteArray("<p>new log</p>"));
        EXPECT_EQ(readAll(victim), QByteArray("precious"));
        // Writing through the dangling link would have created this file.
        EXPECT_FALSE(exists(elsewhere.filePath(q("new"))));
        EXPECT_FALSE(exists(logFile));
        EXPECT_EQ(host.statusText(), q("Ready."));
    }
}

// Three obstacles in turn: the log cannot be saved, it cannot be deleted after viewing, and its
// private folder cannot be had. Each must end in one message box, and none may start an unload
// where that is checked.
TEST_F(LogViewerTest, FileThatCannotBeWrittenOrDeletedIsReportedAndTheProgramGoesOn)
{
    // A folder in the file's place cannot be removed as a file, so the log cannot be saved.
    ASSERT_TRUE(QDir().mkpath(logFile + q("/inside")));
    answerLog("<p>log</p>");
    commands.Command_GetJobLog_Click();
    EXPECT_TRUE(platform.modalsShown.empty());
    ASSERT_EQ(platform.boxes.size(), 1u);
    // Only the start of the text is compared, up to the line break; what follows it is left open.
    EXPECT_TRUE(platform.boxes[0].text.startsWith(q("The job log cannot be saved to \"") + logFile + q("\":\r\n")))
        << platform.boxes[0].text.toStdString();
    EXPECT_EQ(host.pointer(), shell::vbArrow);
    EXPECT_EQ(unloads, 0);
    // Frees the name again, since the next stage needs the save to succeed.
    ASSERT_TRUE(QDir(logFile).removeRecursively());

    // Replaced by a folder while the viewer is open: it cannot be deleted afterwards.
    platform.boxes.clear();
    answerLog("<p>log</p>");
    drive([&](jobs::frmWebBrowser&) {
        QFile::remove(logFile);
        // The inner folder keeps the replacement from being empty, so removing it as an empty
        // folder would fail as well.
        QDir().mkpath(logFile + q("/inside"));
    });
    commands.Command_GetJobLog_Click();
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_TRUE(platform.boxes[0].text.startsWith(q("The temporary job log file \"") + logFile +
                                                  q("\" cannot be deleted:\r\n")));
    EXPECT_EQ(host.pointer(), shell::vbArrow);
    EXPECT_EQ(unloads, 0);
    QDir(logFile).removeRecursively();

    // No private folder to be had: the folder's place is taken by a link.
    platform.boxes.clear();
    // The stage before did open a viewer, so the record must be cleared before checking that none
    // opens now.
    platform.modalsShown.clear();
    QTemporaryDir other;
    ASSERT_TRUE(QDir(QFileInfo(logFile).path()).removeRecursively());
    ASSERT_EQ(::symlink(QFile::encodeName(other.path()).constData(),
                        QFile::encodeName(QFileInfo(logFile).path()).constData()),
              0);
    answerLog("<p>log</p>");
    commands.Command_GetJobLog_Click();
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_TRUE(platform.boxes[0].text.startsWith(q("The job log cannot be saved to")));
    // Nothing may be written through the link into the folder it points to.
    EXPECT_TRUE(QDir(other.path()).isEmpty());
    EXPECT_TRUE(platform.modalsShown.empty());
}

TEST_F(LogViewerTest, FileThatCannotBeShownIsReportedAndRemoved)
{
    // Just before the viewer loads, the file is swapped for a pipe, which the view refuses to read.
    QObject::connect(statusBar, &QStatusBar::messageChanged, statusBar, [this](const QString& text) {
        // The signal is emitted directly while the message is being set, which makes this message
        // a hook between saving the file and loading it. Other messages leave the file alone.
        if (text == q("Displaying log in a Web Browser control...")) {
            QFile::remove(logFile);
            ::mkfifo(QFile::encodeName(logFile).constData(), 0600);
        }
    });
    answerLog("<p>log</p>");
    commands.Command_GetJobLog_Click();
    EXPECT_TRUE(platform.modalsShown.empty());
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_TRUE(platform.boxes[0].text.startsWith(q("The job log cannot be shown from \"") + logFile + q("\":\r\n")))
        << platform.boxes[0].text.toStdString();
    // The pipe that took the file's place has to be removed as well.
    EXPECT_FALSE(exists(logFile));
    EXPECT_EQ(host.pointer(), shell::vbArrow);
    EXPECT_EQ(unloads, 0);
}

// Builds the viewer directly, without the command, so the title is still the plain one with no job
// name. Expected sizes go through the same twips conversion and are not fixed in pixels.
TEST_F(LogViewerTest, ViewerLayout)
{
    const QString page = runtime.filePath(q("page.htm"));
    {
        QFile f(page);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("<p>x</p>");
    }
    jobs::frmWebBrowser v(page, &window);
    EXPECT_TRUE(v.navigated());
    EXPECT_EQ(v.windowTitle(), q("Job Log"));
    EXPECT_EQ(v.size(), QSize(platform::twips(9660), platform::twips(4440)));
    EXPECT_EQ(v.brwWebBrowser->objectName(), q("brwWebBrowser"));
    EXPECT_EQ(v.brwWebBrowser->geometry(), platform::twipsRect(45, 15, 9600, 3600));
    EXPECT_EQ(v.Command1->text(), q("&Close"));
    EXPECT_EQ(v.Command1->geometry(), platform::twipsRect(8400, 3840, 1095, 375));
    v.show();
    // The key goes to the browser control, not to the window, so it must still reach the Close
    // button from there.
    QTest::keyClick(v.brwWebBrowser, Qt::Key_Escape);
    EXPECT_FALSE(v.isVisible()) << "Esc presses Close";

    // A file that cannot be loaded does not stop construction; the caller has to ask navigated()
    // and can then read the reason.
    jobs::frmWebBrowser missing(runtime.filePath(q("none.htm")), &window);
    EXPECT_FALSE(missing.navigated());
    EXPECT_FALSE(missing.navigationError().isEmpty());
}

// The members depend on their order: dir must be created before the paths that are formed from it.
// The image and the style sheet are real files, so a view that did load resources would find and
// open them.
struct HtmlViewTest : ::testing::Test {
    QTemporaryDir dir;
    QString victim = dir.filePath(q("victim.png"));
    QString sheet = dir.filePath(q("victim.css"));
    QString page = dir.filePath(q("page.htm"));

    HtmlViewTest()
    {
        QImage red(8, 8, QImage::Format_RGB32);
        red.fill(Qt::red);
        red.save(victim, "PNG");
        QFile css(sheet);
        css.open(QIODevice::WriteOnly);
        css.write("p { color: red }");
    }
    // The file is closed on return, so its content is complete before a view opens it. A failed
    // assertion here leaves this helper but not the calling test.
    void writePage(const QByteArray& html)
    {
        QFile f(page);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(html);
    }
};

TEST_F(HtmlViewTest, HostilePageLoadsNothing)
{
    const QByteArray v = QFile::encodeName(victim), s = QFile::encodeName(sheet);
    // The pages name resources by absolute path, file URL, relative path, style sheet link,
    // import, background, network address and built-in resource. The watches cover just the two
    // victim files; for the other targets the evidence is the count of refusals.
    struct Page {
        QByteArray html;
        bool asks; // the document asks for a resource
    } pages[] = {
        {"<img src=file:///etc/passwd>", true},
        {"<img src=\"" + v + "\"><img src=\"file://" + v + "\">", true},
        {"<img src=\"victim.png\">", true},
        {"<link rel=\"stylesheet\" type=\"text/css\" href=\"" + s + "\"><p>styled</p>", true},
        {"<style>@import url(\"" + s + "\");</style><p>styled</p>", true},
        {"<body background=\"" + v + "\"><table background=\"" + v + "\"><tr><td>x</td></tr></table>", true},
        {"<img src=\"http://127.0.0.1:9/x.png\">"
         "<img src=\"qrc:/qt-project.org/styles/commonstyle/images/file-16.png\">",
         true},
        {"<script>document.write('ran')</script><p>after</p>", false},
    };
    for (const Page& p : pages) {
        const QByteArray& html = p.html;
        SCOPED_TRACE(html.toStdString());
        // New watches for every page, so an access belongs to the page being tested.
        OpenWatch image(victim), css(sheet);
        // Without working watches the untouched checks below would pass without proving anything.
        ASSERT_TRUE(image.valid() && css.valid());
        platform::HtmlView view;
        view.resize(400, 300);
        writePage(html);
        ASSERT_TRUE(view.openFile(page));
        view.show();
        QApplication::processEvents();
        view.grab(); // lays out and paints, as the viewer does
        // Shows that the view really met the reference. Otherwise an untouched file could simply
        // mean that the tag was ignored.
        if (p.asks) {
            EXPECT_GT(view.refusedResources(), 0) << "the page asked for its resource and was refused";
        }
        EXPECT_FALSE(image.touched()) << "the image file was opened";
        EXPECT_FALSE(css.touched()) << "the style sheet was opened";
        EXPECT_FALSE(view.toPlainText().contains(q("ran")));
    }
}

TEST_F(HtmlViewTest, LinksAreNotFollowed)
{
    writePage("<a href=\"" + QFile::encodeName(QUrl::fromLocalFile(sheet).toString()) + "\">a link</a>");
    // Started after the fixture has written the sheet, so that writing is not counted.
    OpenWatch css(sheet);
    platform::HtmlView view;
    ASSERT_TRUE(view.openFile(page));
    EXPECT_FALSE(view.openLinks());
    EXPECT_FALSE(view.openExternalLinks());
    // What following the link would do: nothing is loaded, the page stays.
    view.setSource(QUrl::fromLocalFile(sheet));
    EXPECT_FALSE(css.touched());
    // The sheet contains the word "color", so it would appear if the sheet had been shown as a
    // page.
    EXPECT_FALSE(view.toPlainText().contains(q("color")));
}

TEST_F(HtmlViewTest, OpensOnlyARegularFileNotThroughALink)
{
    writePage("<p>x</p>");
    const QString link = dir.filePath(q("link.htm"));
    ASSERT_EQ(::symlink(QFile::encodeName(page).constData(), QFile::encodeName(link).constData()), 0);
    const QString fifo = dir.filePath(q("fifo.htm"));
    // A plain blocking open for reading would wait on this pipe, since nothing has it open for
    // writing.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The link leads to a perfectly good page, so it must be refused for being a link. The others
    // are a pipe, a folder and a name with nothing behind it.
    for (const QString& path : {link, fifo, dir.path(), dir.filePath(q("missing.htm"))}) {
        SCOPED_TRACE(path.toStdString());
        platform::HtmlView view;
        QString error;
        EXPECT_FALSE(view.openFile(path, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_TRUE(view.toPlainText().isEmpty());
    }
}

TEST_F(HtmlViewTest, HugePageIsShownWholeInPartsEveryLineReachable)
{
    // The server's page shape, 2 MB: a table of runs, each with its output in a <pre> cell, one long run in
    // the middle, a line of one unbreakable 300 KB word, multi-byte characters and entities everywhere.
    QByteArray html = "<html><head><style>pre{color:#123456}</style></head><body><h1>Job log</h1><table>"
                      "<tr><th>Status</th><th>Output</th></tr>\n";
    QStringList lines;
    // Adds whole runs until the page reaches 2 MB, so the size can go past that by part of a run.
    for (int run = 0; html.size() < 2 * 1024 * 1024; ++run) {
        html += "<tr><td>succeeded</td><td><pre>";
        for (int l = 0; l < (run == 3 ? 4000 : 200); ++l) {
            // The text as it should be shown, including a literal "&amp;" and "<ok>". In the page
            // these are therefore escaped once more, as "&amp;amp;" and "&lt;ok&gt;".
            const QString line = QStringLiteral("run %1 line %2 \u00e9t\u00e9 &amp; <ok>").arg(run).arg(l);
            lines << line;
            html += line.toUtf8().replace("&amp;", "&amp;amp;").replace("<ok>", "&lt;ok&gt;") + "\n";
        }
        if (run == 5)
            html += QByteArray(300 * 1024, 'w') + "\n";
        html += "</pre></td></tr>\n";
    }
    html += "</table><p>THE END</p></body></html>";
    writePage(html);
    platform::HtmlView view;
    view.resize(640, 240);
    ASSERT_TRUE(view.openFile(page));
    ASSERT_GT(view.partCount(), 10);
    EXPECT_EQ(view.currentPart(), 0);

    QString all;
    for (int k = 0; k < view.partCount(); ++k) {
        view.showPart(k);
        QString text = view.toPlainText();
        // Parts are counted from 0 in the calls and from 1 in the note. The blank after the number
        // keeps part 1 from matching part 10 or 12.
        EXPECT_TRUE(text.startsWith(
            q("This log is 2.0 MB long, shown in %1 parts; this is part %2 ").arg(view.partCount()).arg(k + 1)))
            << text.left(120).toStdString();
        // A letter of several bytes cut in two at a part's edge would show up as this character.
        EXPECT_FALSE(text.contains(QChar(QChar::ReplacementCharacter))) << k;
        // Within a part the output keeps its lines and the page's style reaches it.
        if (const qsizetype at = text.indexOf(q(" line ")); k > 0 && at >= 0) {
            const QTextBlock block = view.document()->findBlock(int(at));
            // The rule appears once, in the head at the start of the page, so its color in a later
            // part shows that the style is carried over.
            EXPECT_EQ(block.charFormat().foreground().color(), QColor(0x12, 0x34, 0x56)) << k;
            EXPECT_TRUE(block.text().startsWith(q("run "))) << k << " " << block.text().left(80).toStdString();
        }
        all += text;
    }
    // U+200B is the invisible break chance put into long runs; it would get in the way of
    // comparing the text.
    all.remove(QChar(0x200B));
    qsizetype from = 0;
    for (const QString& line : lines) {
        const qsizetype at = all.indexOf(line, from);
        ASSERT_GE(at, 0) << line.toStdString();
        // Each search goes on behind the line found before, so a line that is missing or out of
        // order makes the test fail.
        from = at + line.size();
    }
    // The unbreakable word, cut between parts, is all there.
    qsizetype wordBytes = 0;
    // Adds up the pieces from the separate parts, which must come to 307,200 letters. The minimum
    // length keeps single letters w in ordinary words, such as "shown" in the note, out of the
    // sum.
    for (const auto& m : QRegularExpression(q("w{1000,}")).globalMatch(all))
        wordBytes += m.capturedLength();
    EXPECT_EQ(wordBytes, 300 * 1024);

    // Ctrl+End shows the end of the page, Ctrl+Home its start.
    view.showPart(0);
    QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(view.currentPart(), view.partCount() - 1);
    EXPECT_TRUE(view.toPlainText().contains(q("THE END")));
    EXPECT_EQ(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
    QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(view.currentPart(), 0);
    EXPECT_EQ(view.verticalScrollBar()->value(), 0);
    // Page Down at the end of a part goes on into the next one.
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
    // Ctrl+Home has left the view on part 0 and the scroll bar is at its end, so this key has
    // nowhere to go within the part.
    QTest::keyClick(&view, Qt::Key_PageDown);
    EXPECT_EQ(view.currentPart(), 1);

    // A page within a part's size is shown whole, without a note.
    view.showPage("<p>small</p>");
    EXPECT_EQ(view.toPlainText(), q("small"));
    EXPECT_EQ(view.partCount(), 1);
}

// The server's log page as it is now: each run's header above its output in a block that wraps. In a viewer
// 640 pixels wide, a long line of words and a long word alike wrap; nothing needs sideways scrolling.
TEST_F(HtmlViewTest, TheServersLogPageReadsWithoutSidewaysScrolling)
{
    // Sixteen characters repeated 40 times make a line of 640 characters, which has blanks to wrap
    // at. The single word after it has none.
    const QByteArray words = QByteArray("a line of words ").repeated(40);
    const QByteArray word(400, 'x');
    QByteArray html =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><style>"
        "body{font-family:sans-serif;font-size:10pt;margin:8px}"
        "h2{font-size:10pt;font-weight:normal;margin:16px 0 4px 0;padding-top:4px;border-top:1px solid #999}"
        ".item{white-space:nowrap;margin-right:16px}"
        "pre{margin:0;white-space:pre-wrap;overflow-wrap:anywhere;font-family:monospace;"
        "background:#f4f4f4;padding:4px}</style></head><body><h1>Job log: j (job 1)</h1>\n";
    for (int run = 0; run < 3; ++run)
        html += "<h2><span class=\"item\"><strong>Started</strong> 2027-01-03 18:37:24</span> "
                "<span class=\"item\"><strong>Ended</strong> 2027-01-03 18:37:25</span> "
                "<span class=\"item\"><strong>Duration</strong> 1.000 s</span> "
                "<span class=\"item\"><strong>Status</strong> <span class=\"succeeded\">succeeded</span></span> "
                "<span class=\"item\"><strong>Exit code</strong> 0</span> </h2>\n<pre>short\n" +
                words + "\n" + word + "\n</pre>\n";
    html += "</body></html>\n";
    writePage(html);
    platform::HtmlView view;
    view.resize(640, 480);
    view.show();
    ASSERT_TRUE(view.openFile(page));
    // Lets the pending layout finish, so the scroll range read next is the final one.
    QCoreApplication::processEvents();
    // A maximum of 0 means there is nothing to scroll to sideways.
    EXPECT_EQ(view.horizontalScrollBar()->maximum(), 0) << "the page is wider than the viewer";
    QString shown = view.toPlainText();
    shown.remove(QChar(0x200B));
    EXPECT_TRUE(shown.contains(QString::fromLatin1(word)));
    // The header of a run must come before the first line of its output.
    EXPECT_LT(shown.indexOf(q("Exit code")), shown.indexOf(q("short")));
}

TEST_F(HtmlViewTest, LongWordsGetBreakChancesAndNothingElseChanges)
{
    platform::HtmlView view;
    const int longest = platform::HtmlView::kLongestRun;
    // The expected number of breaks depends on this. The word is three times the limit plus 5
    // letters, so three breaks are enough only if the limit is at least 5.
    ASSERT_GE(longest, 8);
    const QByteArray word(3 * longest + 5, 'w');
    // Entities stay whole; tags, comments and style sheets are not touched; blanks end a run.
    const QByteArray html = "<style>p.k" + QByteArray(200, 'k') +
                            " { color: #ff0000 }</style>"
                            "<!-- " +
                            QByteArray(200, 'c') + " --><p class=\"k" + QByteArray(200, 'k') + "\">" + word +
                            " short &amp;&lt;" + QByteArray(longest, 'e') + "&gt;\xf0\x9f\x98\x80" +
                            QByteArray(longest, 'u') + "</p>";
    view.showPage(html);
    const QString shown = view.toPlainText();
    QString plain = shown;
    plain.remove(QChar(0x200B));
    EXPECT_EQ(plain, QString::fromLatin1(word) + q(" short &<") + QString(longest, QLatin1Char('e')) + q(">") +
                         QString::fromUtf8("\xf0\x9f\x98\x80") + QString(longest, QLatin1Char('u')));
    // No run of the shown text is longer than the limit, and the emoji's two halves stay together.
    int run = 0, longestSeen = 0;
    for (QChar c : shown) {
        // A break chance or a blank starts a new run. The second half of a surrogate pair adds
        // nothing, so the emoji counts as one character.
        run = (c == QChar(0x200B) || c.isSpace()) ? 0 : run + (c.isLowSurrogate() ? 0 : 1);
        longestSeen = std::max(longestSeen, run);
    }
    EXPECT_LE(longestSeen, longest);
    // The emoji U+1F600 is stored as the halves D83D and DE00; a break right before DE00 would
    // have split it.
    EXPECT_FALSE(shown.contains(QString(QChar(0x200B)) + QChar(0xDE00)));
    // With limit L, the run after "short" has 2 + L + 1 + 1 + L = 2L + 4 characters, counting each
    // entity and the emoji as one. That takes two breaks, in addition to the three in the word.
    EXPECT_EQ(shown.count(QChar(0x200B)), 3 + 1 + 1) << "three in the word, one each after the entities";

    // The style rule still meets its class: neither was touched.
    QTextCursor start(view.document());
    // A cursor reports the format of the character before it, so it has to step past the first
    // letter.
    start.movePosition(QTextCursor::NextCharacter);
    EXPECT_EQ(start.charFormat().foreground().color(), QColor(Qt::red));

    // Copying leaves the break chances out.
    struct CopyView : platform::HtmlView {
        using HtmlView::createMimeDataFromSelection;
    } copyView;
    copyView.showPage(html);
    copyView.selectAll();
    // The caller owns the returned object, so it is held in a unique_ptr.
    std::unique_ptr<QMimeData> copied(copyView.createMimeDataFromSelection());
    EXPECT_EQ(copied->text(), plain);
}

} // namespace
} // namespace jobstest
