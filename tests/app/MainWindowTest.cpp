#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTest>
#include <gtest/gtest.h>

#include "app/CaptionButton.h"
#include "app/frmExamplesMenu.h"
#include "app/login/ClientSettings.h"
#include "app/login/frmLogin.h"
#include "app/login/mdlGlobals.h"
#include "platform/Paths.h"
#include "platform/Twips.h"
#include "remote/Errors.h"
#include "tests/support/FakeComponent.h"
#include "tests/support/FakePlatform.h"
#include "tests/support/TreeView.h"
#include "tests/support/UiThread.h"

namespace {

// The next control of the window itself in the tab order (a tree's own scroll bars are skipped).
QWidget* nextTabStop(QWidget* w)
{
    // Qt's focus chain is a ring, so the walk ends at w itself when no sibling with the same
    // parent accepts Tab. In that case w is returned.
    QWidget* next = w->nextInFocusChain();
    while (next != w && (next->parentWidget() != w->parentWidget() || !(next->focusPolicy() & Qt::TabFocus)))
        next = next->nextInFocusChain();
    return next;
}

// std::get throws when the argument holds another kind, so a wrongly typed argument fails the test
// instead of being converted.
std::string text(const remote::Value& v)
{
    return std::get<std::string>(v);
}

// The window is declared last and reset in TearDown, so it is gone before the fake and the
// platform are destroyed.
struct MainWindowFixture : ::testing::Test {
    testsupport::FakePlatform platform;
    testsupport::FakeComponent fake;
    std::unique_ptr<frmExamplesMenu> window;

    void SetUp() override
    {
        mdlGlobals::reset();
        // The login driver in load() only clicks a button and types nothing, so this is the
        // password that OpenSession later receives as its second argument.
        login::ClientSettings::setExpectedPassword(QStringLiteral("pw"));
        window = std::make_unique<frmExamplesMenu>(platform);
    }
    void TearDown() override
    {
        window.reset();
        // Removed after the window is gone, so that no settings saved during one test can be read
        // by the next.
        QFile::remove(login::ClientSettings::filePath());
    }

    // Load with the login dialog answered by OK (or Cancel).
    bool load(bool ok = true)
    {
        // Must be queued before Form_Load: the login dialog is modal, and the driver is what
        // answers it while that call is still running.
        platform.drivers.push_back([ok](QDialog& d) {
            d.findChild<QPushButton*>(ok ? QStringLiteral("cmdOK") : QStringLiteral("cmdCancel"))->click();
        });
        return window->Form_Load();
    }
    QString status() const { return window->StatusBar1->currentMessage(); }
};

// Positions are expected through the same twips conversion the platform layer offers, not as fixed
// pixel numbers.
TEST_F(MainWindowFixture, WindowAndButtonsAreLaidOutAsTheSystemHasThem)
{
    ASSERT_TRUE(load());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Zarnex Pilo Client Examples"));
    EXPECT_EQ(window->size(), QSize(platform::twips(5745), platform::twips(6720)));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMinMaxButtonsHint);
    // One-line buttons are 375 high and start 480 apart (120, 600, 1080 and so on), which leaves a
    // gap of 105. The last three are 495 high and start 600 apart, which leaves the same 105.
    struct Case {
        CaptionButton* button;
        const char* caption;
        int top, height;
    } cases[] = {
        {window->Command_GetJobs, "1.  &Retrieve Jobs", 120, 375},
        {window->Command_DisableJob, "2.  Dis&able Job    ", 600, 375},
        {window->Command_EnableJob, "3.  &Enable Job     ", 1080, 375},
        {window->Command_CreateJob, "4.  &Create Job     ", 1560, 375},
        {window->Command_DeleteJob, "5.  &Delete Job     ", 2040, 375},
        {window->Command_GetJobLog, "6.  &View Job Log", 2520, 375},
        {window->Command_ModifyJob, "7.  &Modify Job     ", 3000, 375},
        {window->Command_DescribeJob, "8.  Descri&be Job ", 3480, 375},
        {window->Command_RunJob, "9.  Run &Job         ", 3960, 375},
        {window->Command_ExecuteCommand, "A.  Exec&ute Remote\r\n     Command", 4560, 495},
        {window->Command_ExecuteScript, "B.  Execute Remote\r\n     &Script", 5160, 495},
        {window->Command_AdvancedJobs, "C.  RAS, SQL, &FTP,\r\n     Telnet, more...", 5760, 495},
    };
    // The table's order is also the expected tab order: the walk starts at the tree, and each
    // button must be the next stop after the one before it. A new button therefore has to be
    // entered at its place in that order.
    QWidget* previous = window->TreeView1->widget();
    for (const Case& c : cases) {
        // An exact match, so ampersands, trailing blanks and line breaks in the captions count.
        EXPECT_EQ(c.button->caption(), QString::fromLatin1(c.caption));
        EXPECT_EQ(c.button->geometry(), platform::twipsRect(3840, c.top, 1695, c.height)) << c.caption;
        EXPECT_EQ(nextTabStop(previous), c.button) << c.caption;
        previous = c.button;
    }
    EXPECT_EQ(window->Command_GetJobs->toolTip(),
              QStringLiteral("Press this button to populate the treview with jobs and job folders"));
    EXPECT_EQ(window->Command_ExecuteCommand->toolTip(),
              QStringLiteral("Press this button to execute any valid Opeation System command on the remote computer "
                             "running Zarnex Scheduler"));
    EXPECT_TRUE(window->Command_GetJobs->isDefault());
    EXPECT_EQ(window->TreeView1->widget()->geometry(), platform::twipsRect(0, 0, 3615, 6375));
    // 6390 + 330 = 6720, so the bar ends exactly at the window's height, 15 twips below the end of
    // the tree at 6375.
    EXPECT_EQ(window->StatusBar1->geometry(), platform::twipsRect(0, 6390, 5745, 330));
    EXPECT_EQ(window->TreeView1->widget()->toolTip(),
              QStringLiteral("Press then Retrieve Jobs button to populate this treeview with jobs on the remote "
                             "computer running Zarnex Scheduler"));
    EXPECT_EQ(window->imageList().count(), 5);
    EXPECT_EQ(status(), QString()) << "nothing on the status line before the first ShowStatus";
}

TEST_F(MainWindowFixture, CancelledLoginEndsWithoutComponentOrCall)
{
    EXPECT_FALSE(load(false));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(fake.created(), 0);
    EXPECT_TRUE(fake.calls().empty());
    // Asserted, not just expected, because the next lines index the first entry.
    ASSERT_EQ(platform.modalsShown.size(), 1u);
    EXPECT_EQ(platform.modalsShown[0], QStringLiteral("frmLogin"));
    EXPECT_EQ(platform.modalOwners[0], window.get());
}

TEST_F(MainWindowFixture, FirstActivationCreatesTheComponentAndOpensTheSessionOnce)
{
    ASSERT_TRUE(load());
    window->Form_Activate();
    window->Form_Activate();
    // After two direct calls the window is also activated through Qt, so that a real activation
    // event is covered by the once-only check too.
    window->show();
    window->activateWindow();
    QApplication::processEvents();
    EXPECT_EQ(fake.created(), 1);
    ASSERT_EQ(fake.methods(), std::vector<std::string>{"OpenSession"});
    // Kept in a local so that the arguments stay alive while a refers to them.
    const auto calls = fake.calls();
    const remote::Args& a = calls[0].args;
    ASSERT_EQ(a.size(), 7u);
    EXPECT_EQ(text(a[0]), "operator");
    EXPECT_EQ(text(a[1]), "pw");
    EXPECT_EQ(text(a[2]), "Winsock");
    EXPECT_EQ(text(a[3]), login::frmLogin::localHostName().toStdString()) << "the host box's text";
    EXPECT_EQ(text(a[4]), "1096");
    EXPECT_EQ(text(a[5]), "");
    EXPECT_EQ(std::get<bool>(a[6]), false);
    EXPECT_TRUE(window->SessionOpen());
    EXPECT_EQ(status(), QStringLiteral("Press the Retrieve Jobs button to populate the treeview"));
    EXPECT_EQ(window->cursor().shape(), Qt::ArrowCursor);
}

// close() and a further direct Form_Unload must together produce one CloseSession, so unloading
// has to remember that the session has already been closed.
TEST_F(MainWindowFixture, ClosingAnOpenSessionCallsCloseSessionOnceWithTheBusyText)
{
    ASSERT_TRUE(load());
    window->Form_Activate();
    QString statusAtClose;
    Qt::CursorShape pointerAtClose{};
    testsupport::Answer closing;
    // The action runs while CloseSession is in progress, the one moment at which the busy text and
    // the wait cursor can be seen as the user would see them during the call.
    closing.action = testsupport::lookDuringCall([&] {
        statusAtClose = status();
        pointerAtClose = window->cursor().shape();
    });
    fake.answer("CloseSession", closing);
    window->close();
    window->Form_Unload();
    EXPECT_EQ(statusAtClose, QStringLiteral("Closing Zarnex Scheduler connection..."));
    EXPECT_EQ(pointerAtClose, Qt::WaitCursor);
    EXPECT_EQ(fake.methods(), (std::vector<std::string>{"OpenSession", "CloseSession"}));
    EXPECT_EQ(fake.callsTo("CloseSession")[0].args.size(), 0u);
    EXPECT_EQ(status(), QStringLiteral("Closing Zarnex Scheduler connection..."));
    EXPECT_EQ(window->cursor().shape(), Qt::WaitCursor);
    EXPECT_EQ(fake.alive(), 0) << "the component is released";
}

TEST_F(MainWindowFixture, ReturningFromADialogDoesNotActivateAgain)
{
    ASSERT_TRUE(load());
    window->show();
    window->activateWindow();
    QApplication::processEvents();
    window->Form_Activate();
    // Queued before the click, since the click opens the modal dialog and returns only once it is
    // answered.
    platform.drivers.push_back([](QDialog& d) { d.findChild<QPushButton*>(QStringLiteral("CancelButton"))->click(); });
    window->Command_ExecuteCommand->click();
    window->activateWindow();
    QApplication::processEvents();
    window->Form_Activate();
    EXPECT_EQ(fake.created(), 1);
    EXPECT_EQ(fake.callsTo("OpenSession").size(), 1u);
}

TEST_F(MainWindowFixture, EscapeInTheLoginEndsWithoutComponentOrCall)
{
    // The key is sent to the host field and not to the dialog, so Escape must end the login from
    // inside a field as well.
    platform.drivers.push_back(
        [](QDialog& d) { QTest::keyClick(d.findChild<QWidget*>(QStringLiteral("txtHost")), Qt::Key_Escape); });
    EXPECT_FALSE(window->Form_Load());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(fake.created(), 0);
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(MainWindowFixture, RefusedSessionIsReportedAndClosingMakesNoCall)
{
    ASSERT_TRUE(load());
    // Code 0 counts as a refusal here: the window shows it in the error box and keeps SessionOpen
    // false.
    fake.answerCode("OpenSession", 0, "Login refused: wrong user name or password");
    window->Form_Activate();
    EXPECT_FALSE(window->SessionOpen());
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(platform.boxes[0].text,
              QStringLiteral("OpenSession Error:  0\r\nLogin refused: wrong user name or password"));
    // isNull is true only for a title that was not given; an empty string would fail.
    EXPECT_TRUE(platform.boxes[0].title.isNull());
    EXPECT_EQ(status(), QStringLiteral("Login refused: wrong user name or password"));
    // Without an open session there is nothing to log out, yet the component must still be
    // released.
    window->close();
    EXPECT_EQ(fake.methods(), std::vector<std::string>{"OpenSession"});
    EXPECT_EQ(fake.alive(), 0);
}

TEST_F(MainWindowFixture, MissingComponentIsReportedAndButtonsFailClearlyWithoutACall)
{
    // Has to be set before Form_Activate, which is where the component gets created.
    fake.failCreation(true);
    ASSERT_TRUE(load());
    window->Form_Activate();
    EXPECT_EQ(status(), QStringLiteral("Error loading Zarnex Remote Control interface..."));
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(platform.boxes[0].text, QStringLiteral("Error: cannot load Zarnex Remote Control"));
    EXPECT_TRUE(platform.boxes[0].title.isNull());
    EXPECT_FALSE(window->hasComponent());

    window->Command_GetJobs->click();
    ASSERT_EQ(platform.boxes.size(), 2u);
    // Only the code and the line break are pinned; the text after them is left free.
    EXPECT_TRUE(platform.boxes[1].text.startsWith(QStringLiteral("GetJobList Error: -2147221005\r\n")));
    EXPECT_TRUE(fake.calls().empty());
    window->close();
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(MainWindowFixture, ExpandingAFolderSaysReady)
{
    ASSERT_TRUE(load());
    window->Form_Activate();
    window->TreeView1->addNode(QString(), QStringLiteral("folder_A"), QStringLiteral("A"), 1, 2);
    window->TreeView1->addNode(QStringLiteral("folder_A"), QStringLiteral("job_1"), QStringLiteral("one"), 3, 3);
    // A busy state is set first, so that the ready text and the arrow cursor can only come from
    // the expansion that follows.
    window->host().ShowStatus(shell::vbHourglass, QStringLiteral("Busy..."));
    testsupport::treeView(*window->TreeView1).expandAll();
    EXPECT_EQ(status(), QStringLiteral("Ready."));
    EXPECT_EQ(window->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(MainWindowFixture, EnterPressesRetrieveJobsUnlessAButtonHasTheFocus)
{
    ASSERT_TRUE(load());
    window->show();
    QApplication::processEvents();
    window->Form_Activate();
    // Code 1 with no list text is enough here, because the test counts calls and does not look at
    // the tree's content.
    fake.answerCode("GetJobListEx", 1);
    window->TreeView1->widget()->setFocus();
    QTest::keyClick(window->TreeView1->widget(), Qt::Key_Return);
    EXPECT_EQ(fake.callsTo("GetJobListEx").size(), 1u);
    // A focused button takes Return for itself, so the help request rises to one while the count
    // of list calls stays at one.
    window->Command_AdvancedJobs->setFocus();
    QTest::keyClick(window->Command_AdvancedJobs, Qt::Key_Return);
    EXPECT_EQ(platform.helpRequests.size(), 1u);
    EXPECT_EQ(fake.callsTo("GetJobListEx").size(), 1u);
}

} // namespace

namespace {

bool fileExists(const QString& path)
{
    return QFileInfo::exists(path);
}

// The job log page must not outlive the window: closing the main window while the viewer shows it takes
// the page and its private folder with it, and so does the failed retrieval that ends the program after
// an earlier page could not be removed.
TEST_F(MainWindowFixture, NoLogPageOutlivesTheWindow)
{
    const QString page = platform::mapWindowsPath(QStringLiteral("c:\\temp\\joblog.htm"));
    const QString folder = QFileInfo(page).path();
    ASSERT_TRUE(load());
    window->Form_Activate();
    window->TreeView1->addNode(QString(), QStringLiteral("folder_A"), QStringLiteral("A"), 1, 2);
    window->TreeView1->addNode(QStringLiteral("folder_A"), QStringLiteral("job_1"), QStringLiteral("one"), 3, 3);
    window->TreeView1->selectNode(QStringLiteral("job_1"));
    testsupport::Answer log;
    log.outs[1] = std::string("<html><body>log</body></html>");
    fake.answer("GetJobLog", log);
    bool shownFromDisk = false, pageAfterClose = true, folderAfterClose = true;
    platform.drivers.push_back([&](QDialog&) {
        shownFromDisk = fileExists(page);
        window->close();
        pageAfterClose = fileExists(page);
        folderAfterClose = fileExists(folder);
    });
    window->Command_GetJobLog->click();
    EXPECT_TRUE(shownFromDisk);
    EXPECT_FALSE(pageAfterClose);
    EXPECT_FALSE(folderAfterClose);
}

TEST_F(MainWindowFixture, TheFailedLogRetrievalThatEndsTheProgramLeavesNoPage)
{
    const QString page = platform::mapWindowsPath(QStringLiteral("c:\\temp\\joblog.htm"));
    ASSERT_TRUE(load());
    window->Form_Activate();
    window->TreeView1->addNode(QString(), QStringLiteral("folder_A"), QStringLiteral("A"), 1, 2);
    window->TreeView1->addNode(QStringLiteral("folder_A"), QStringLiteral("job_1"), QStringLiteral("one"), 3, 3);
    window->TreeView1->selectNode(QStringLiteral("job_1"));
    // A first view whose page is put back while it is shown, as if its removal had failed.
    testsupport::Answer log;
    log.outs[1] = std::string("<html>first</html>");
    fake.answer("GetJobLog", log);
    platform.drivers.push_back([&](QDialog&) {});
    window->Command_GetJobLog->click();
    QFile kept(page);
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.close();
    fake.answerCode("GetJobLog", 0, "no such job");
    window->Command_GetJobLog->click();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(fileExists(page));
}

} // namespace

namespace {

// What the window showed while a call (or the component's creation) was under way.
struct SeenDuring {
    std::string what;
    QString status;
    Qt::CursorShape pointer;
    bool operator==(const SeenDuring&) const = default;
};

void PrintTo(const SeenDuring& s, std::ostream* os)
{
    *os << s.what << " under \"" << s.status.toStdString() << "\" pointer " << int(s.pointer);
}

// Each operation's busy text is on the status line, with the busy pointer, for the whole of its calls;
// Create Job keeps the busy pointer across its four calls.
TEST_F(MainWindowFixture, EachCallRunsUnderItsBusyTextAndTheBusyPointer)
{
    std::vector<SeenDuring> seen;
    auto look = [&](const std::string& what) { seen.push_back({what, status(), window->cursor().shape()}); };
    auto watched = [&](const std::string& method, testsupport::Answer a = {}) {
        a.action = testsupport::lookDuringCall([&look, method] { look(method); });
        return a;
    };
    const Qt::CursorShape busy = Qt::WaitCursor;
    fake.onCreate = [&] { look("creation"); };
    fake.answer("OpenSession", watched("OpenSession"));
    ASSERT_TRUE(load());
    EXPECT_EQ(window->LastResult(), 0) << "before the first call";
    window->Form_Activate();
    EXPECT_EQ(window->LastResult(), 1);
    const std::vector<SeenDuring> opening{
        {"creation", QStringLiteral("Loading Zarnex Remote Control interface..."), busy},
        {"OpenSession", QStringLiteral("Connecting to Zarnex Scheduler server..."), busy}};
    EXPECT_EQ(seen, opening);

    seen.clear();
    testsupport::Answer created;
    created.result = std::int32_t(77);
    fake.answer("CreateJob", watched("CreateJob", created));
    for (const char* value : {"Fresh", "N", "Nightly"}) {
        testsupport::Answer read;
        read.outs[2] = std::string(value);
        fake.answer("GetJobProperty", watched("GetJobProperty", read));
    }
    platform.drivers.push_back([](QDialog& d) { d.findChild<QPushButton*>(QStringLiteral("cmdOK"))->click(); });
    window->Command_CreateJob->click();
    const QString creating = QStringLiteral("Creating new job...");
    const std::vector<SeenDuring> creation{{"CreateJob", creating, busy},
                                           {"GetJobProperty", creating, busy},
                                           {"GetJobProperty", creating, busy},
                                           {"GetJobProperty", creating, busy}};
    EXPECT_EQ(seen, creation);
    ASSERT_TRUE(window->TreeView1->contains(QStringLiteral("job_77")));

    seen.clear();
    fake.answer("SetJobProperty", watched("SetJobProperty"));
    QString property = QStringLiteral("DESCRIPTION"), value = QStringLiteral("new"), describe = property;
    bool confirm = false;
    window->ModifyJob(property, value, confirm);
    fake.answer("GetJobProperty", watched("GetJobProperty"));
    window->DescribeJob(describe);
    fake.answer("RunScript", watched("RunScript"));
    QString script = QStringLiteral("Quor.Print(1)");
    window->ExecuteScript(script);
    const std::vector<SeenDuring> others{{"SetJobProperty", QStringLiteral("Modifying job..."), busy},
                                         {"GetJobProperty", QStringLiteral("Describing job..."), busy},
                                         {"RunScript", QStringLiteral("Executing script on the server..."), busy}};
    EXPECT_EQ(seen, others);

    // The log page is saved under its own busy text, between the call and the viewer.
    std::vector<SeenDuring> shown;
    frmExamplesMenu* w = window.get();
    QObject::connect(w->StatusBar1, &QStatusBar::messageChanged, w, [&shown, w](const QString& text) {
        shown.push_back({"status", text, w->cursor().shape()});
    });
    testsupport::Answer log;
    log.outs[1] = std::string("<html>log</html>");
    fake.answer("GetJobLog", log);
    platform.drivers.push_back([](QDialog&) {});
    window->Command_GetJobLog->click();
    const std::vector<SeenDuring> viewing{
        {"status", QStringLiteral("Retrieving job log..."), busy},
        {"status", QStringLiteral("Saving log as HTML file..."), busy},
        {"status", QStringLiteral("Displaying log in a Web Browser control..."), busy},
        {"status", QStringLiteral("Ready."), Qt::ArrowCursor}};
    EXPECT_EQ(shown, viewing);
    QObject::disconnect(w->StatusBar1, &QStatusBar::messageChanged, w, nullptr);
}

// The main window's access keys press their buttons; the tree has the focus at first show, and the
// window opens centred on the screen.
TEST_F(MainWindowFixture, AccessKeysFocusAndPlaceAtFirstShow)
{
    ASSERT_TRUE(load());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    EXPECT_EQ(QApplication::focusWidget(), window->TreeView1->widget());
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE((window->frameGeometry().center() - screen.center()).manhattanLength(), 2);

    struct Case {
        CaptionButton* button;
        Qt::Key key;
    } cases[] = {
        {window->Command_GetJobs, Qt::Key_R},       {window->Command_DisableJob, Qt::Key_A},
        {window->Command_EnableJob, Qt::Key_E},     {window->Command_CreateJob, Qt::Key_C},
        {window->Command_DeleteJob, Qt::Key_D},     {window->Command_GetJobLog, Qt::Key_V},
        {window->Command_ModifyJob, Qt::Key_M},     {window->Command_DescribeJob, Qt::Key_B},
        {window->Command_RunJob, Qt::Key_J},        {window->Command_ExecuteCommand, Qt::Key_U},
        {window->Command_ExecuteScript, Qt::Key_S}, {window->Command_AdvancedJobs, Qt::Key_F},
    };
    for (const Case& c : cases) {
        int clicks = 0;
        const auto connection = QObject::connect(c.button, &QPushButton::clicked, window.get(), [&] { ++clicks; });
        QTest::keyClick(window.get(), c.key, Qt::AltModifier);
        // Qt animates a click by access key for 100 ms.
        EXPECT_TRUE(QTest::qWaitFor([&] { return clicks == 1; }, 2000)) << c.button->objectName().toStdString();
        QObject::disconnect(connection);
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
}

TEST_F(MainWindowFixture, EveryButtonHasItsTooltip)
{
    ASSERT_TRUE(load());
    struct Case {
        CaptionButton* button;
        const char* tip;
    } cases[] = {
        {window->Command_GetJobs, "Press this button to populate the treview with jobs and job folders"},
        {window->Command_DisableJob, "Press this button to disable the selected job"},
        {window->Command_EnableJob, "Press this button to enable the selected job"},
        {window->Command_CreateJob, "Press this button to create a new job"},
        {window->Command_DeleteJob, "Press this button to delete the selected job"},
        {window->Command_GetJobLog, "Press this button to see event log for the selected job"},
        {window->Command_ModifyJob, "Press this button to modify properties of the selected job"},
        {window->Command_DescribeJob, "Press this button to see properties of the selected job"},
        {window->Command_RunJob, "Press this button to run the selected job on the server computer"},
        {window->Command_ExecuteCommand, "Press this button to execute any valid Opeation System command on the "
                                         "remote computer running Zarnex Scheduler"},
        {window->Command_ExecuteScript,
         "Press this button to execute any valid Quor script on the remote computer running Zarnex Scheduler"},
        {window->Command_AdvancedJobs, "Press this button to obtain information about Zarnex Scheduler functions "
                                       "that can be used in job automation scripts"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.button->toolTip(), QString::fromLatin1(c.tip)) << c.button->objectName().toStdString();
}

} // namespace
