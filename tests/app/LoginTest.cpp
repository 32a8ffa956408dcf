#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/login/ClientSettings.h"
#include "app/login/frmLogin.h"
#include "app/login/mdlGlobals.h"
#include "platform/Twips.h"
#include "tests/support/FakePlatform.h"

namespace {

struct LoginFixture : ::testing::Test {
    // Belongs to one test, as gtest builds a new fixture for each, but is shared by all dialogs
    // made within that test.
    testsupport::FakePlatform platform;
    void SetUp() override { mdlGlobals::reset(); }
    void TearDown() override { mdlGlobals::reset(); }

    // Shows the dialog (as the main window's load does) and runs `drive` while it is open.
    void run(login::frmLogin& dialog, std::function<void(login::frmLogin&)> drive)
    {
        // Queued before showModal, which runs it while the dialog is open. The captures by
        // reference hold because both objects live until run returns. A driver may leave the
        // dialog open, as the focus test does.
        platform.drivers.push_back([&](QDialog&) { drive(dialog); });
        platform.showModal(dialog, nullptr);
    }
};

TEST_F(LoginFixture, LayoutTextsAndTooltipsAreTheSystemsOwn)
{
    login::frmLogin d(platform, QStringLiteral("secret"));
    EXPECT_EQ(d.windowTitle(), QStringLiteral("  Login to Zarnex Scheduler server"));
    EXPECT_EQ(d.size(), QSize(platform::twips(4485), platform::twips(3405)));
    EXPECT_FALSE(d.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(d.windowFlags() & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(d.windowFlags() & Qt::WindowMinMaxButtonsHint);
    struct Case {
        QWidget* w;
        QRect twips;
    } places[] = {
        {d.lblHost, {240, 135, 1320, 270}},       {d.txtHost, {1665, 120, 2565, 345}},
        {d.lblPort, {240, 525, 1320, 270}},       {d.txtPort, {1665, 510, 630, 345}},
        {d.lblUserName, {225, 990, 1320, 270}},   {d.txtUserName, {1650, 975, 2565, 345}},
        {d.lblPassword, {225, 1380, 1320, 270}},  {d.txtPassword, {1650, 1365, 2565, 345}},
        {d.cmdOK, {855, 1980, 1140, 390}},        {d.cmdCancel, {2460, 1980, 1140, 390}},
        {d.lblContextHelp, {0, 2640, 4455, 735}},
    };
    for (const Case& c : places)
        EXPECT_EQ(c.w->geometry(), platform::twipsRect(c.twips.x(), c.twips.y(), c.twips.width(), c.twips.height()))
            << c.w->objectName().toStdString();
    EXPECT_EQ(d.lblHost->text(), QStringLiteral("&Host Computer:"));
    EXPECT_EQ(d.lblPort->text(), QStringLiteral("P&ort:"));
    EXPECT_EQ(d.lblUserName->text(), QStringLiteral("&User Name:"));
    EXPECT_EQ(d.lblPassword->text(), QStringLiteral("&Password:"));
    EXPECT_EQ(d.cmdOK->text(), QStringLiteral("OK"));
    EXPECT_EQ(d.cmdCancel->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(d.txtPort->text(), QStringLiteral("1096"));
    const QString host = login::frmLogin::localHostName();
    EXPECT_EQ(d.txtHost->text(), host);
    EXPECT_EQ(d.txtHost->toolTip(),
              QStringLiteral("Enter TCP/IP address or network name of the remote computer running Zarnex Scheduler "
                             "server. Specify ") +
                  host + QStringLiteral(" if Zarnex Scheduler is running on this computer."));
    EXPECT_EQ(d.txtPassword->toolTip(),
              QStringLiteral("Enter passord required for succesfull connection to the Zarnex Scheduler"));
    EXPECT_EQ(d.cmdCancel->toolTip(), QStringLiteral("Press the Cancel button to cancel Examples"));
    EXPECT_EQ(d.txtPort->toolTip(),
              QStringLiteral("Enter port number on which Zarnex Scheduler is listening for incoming connections"));
    EXPECT_EQ(d.txtUserName->toolTip(), QStringLiteral("Enter your user name"));
    EXPECT_EQ(d.cmdOK->toolTip(), QStringLiteral("Press OK button to connect to the specified Zarnex Scheduler"));
    EXPECT_EQ(d.txtPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d.txtPassword->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, d.txtPassword), '*');
    EXPECT_TRUE(d.cmdOK->isDefault());
    EXPECT_EQ(d.lblContextHelp->text(), QString());
}

TEST_F(LoginFixture, FocusOrderHelpPanelAndAccessKeys)
{
    login::frmLogin d(platform, QStringLiteral("pw"));
    run(d, [](login::frmLogin& d) {
        EXPECT_EQ(QApplication::focusWidget(), d.txtHost);
        EXPECT_EQ(d.lblContextHelp->text(), d.txtHost->toolTip());
        QWidget* expected[] = {d.txtPort, d.txtUserName, d.txtPassword, d.cmdOK, d.cmdCancel, d.txtHost};
        for (QWidget* w : expected) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget(), w) << w->objectName().toStdString();
            EXPECT_EQ(d.lblContextHelp->text(), w->toolTip());
        }
        // The access keys lead where the tab order says: User Name, Host and Port to the host box,
        // Password to OK.
        EXPECT_EQ(d.lblUserName->buddy(), d.txtHost);
        EXPECT_EQ(d.lblHost->buddy(), d.txtHost);
        EXPECT_EQ(d.lblPort->buddy(), d.txtHost);
        EXPECT_EQ(d.lblPassword->buddy(), d.cmdOK);
        // Pressed, Alt+U, Alt+H and Alt+O move the focus to the host box, wherever it was.
        for (const Qt::Key key : {Qt::Key_U, Qt::Key_H, Qt::Key_O}) {
            d.txtPassword->setFocus();
            QTest::keyClick(&d, key, Qt::AltModifier);
            EXPECT_EQ(QApplication::focusWidget(), d.txtHost) << "Alt+" << char(key);
        }
        d.txtUserName->setFocus();
        QTest::keyClick(&d, Qt::Key_P, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), d.cmdOK);
        // A label's key on a button would click it a little later (Qt animates the click for 100 ms):
        // wait well past that, with the password untouched, so such a click would log in.
        QTest::qWait(400);
        EXPECT_TRUE(d.isVisible()) << "the access key only moves the focus";
        EXPECT_EQ(QApplication::focusWidget(), d.cmdOK);
        EXPECT_FALSE(d.cmdOK->isDown());
    });
    EXPECT_FALSE(d.LoginSucceeded);
    EXPECT_TRUE(mdlGlobals::LoginPassword.isEmpty());
}

TEST_F(LoginFixture, OpensCentredOnTheScreenNotOnItsOwner)
{
    QWidget owner;
    owner.setGeometry(0, 0, 200, 150);
    owner.show();
    login::frmLogin d(platform, QStringLiteral("pw"), &owner);
    run(d, [](login::frmLogin& d) {
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        EXPECT_LE((d.frameGeometry().center() - screen.center()).manhattanLength(), 2);
    });
}

TEST_F(LoginFixture, PortBoxTakesFiveCharactersLettersIncluded)
{
    login::frmLogin d(platform, QString());
    // The box opens with "1096" in it, which would leave room for one more character only. Once it
    // is empty, seven keys are typed and the last two, 4 and 5, are dropped.
    d.txtPort->clear();
    QTest::keyClicks(d.txtPort, QStringLiteral("ab12345"));
    EXPECT_EQ(d.txtPort->text(), QStringLiteral("ab123"));
}

TEST_F(LoginFixture, OkAtOncePassesAndStoresTheFourTextsAsTyped)
{
    // The password is never typed below: the dialog opens with the expected one already in its
    // box, so OK passes at once.
    login::frmLogin d(platform, QStringLiteral("Secret"));
    run(d, [](login::frmLogin& d) {
        // The outer spaces here and the letter in the port show that the texts are stored with no
        // trimming and no check for a number.
        d.txtHost->setText(QStringLiteral(" build01 "));
        d.txtPort->setText(QStringLiteral("x1"));
        // Return in a line edit goes on to the dialog, which presses its default button, OK.
        QTest::keyClick(d.txtHost, Qt::Key_Return);
        EXPECT_FALSE(d.isVisible());
    });
    EXPECT_TRUE(d.LoginSucceeded);
    EXPECT_TRUE(platform.boxes.empty());
    EXPECT_EQ(mdlGlobals::LoginHost, QStringLiteral(" build01 "));
    EXPECT_EQ(mdlGlobals::LoginPort, QStringLiteral("x1"));
    // Not set by the driver: the box was filled with the user name that the fake platform reports.
    EXPECT_EQ(mdlGlobals::LoginUser, QStringLiteral("operator"));
    EXPECT_EQ(mdlGlobals::LoginPassword, QStringLiteral("Secret"));
}

TEST_F(LoginFixture, AWrongPasswordIsRefusedAndSelectedForRetyping)
{
    // The comparison is exact: "secret" fails on the capital letter and "Secret " on the trailing
    // space.
    struct Case {
        const char* expected;
        const char* typed;
    } cases[] = {{"Secret", "secret"}, {"Secret", "Secret "}, {"Secret", ""}, {"", "x"}};
    for (const Case& c : cases) {
        // The platform outlives each pass, so without clearing, the counts of one box and one key
        // sequence below would fail from the second pass on.
        platform.boxes.clear();
        platform.keysSent.clear();
        login::frmLogin d(platform, QString::fromLatin1(c.expected));
        run(d, [&](login::frmLogin& d) {
            d.txtPassword->setText(QString::fromLatin1(c.typed));
            // Takes the focus away from the password box first, so that finding it there after the
            // click is the work of the refusal.
            d.cmdOK->setFocus();
            d.cmdOK->click();
            EXPECT_TRUE(d.isVisible());
            EXPECT_EQ(QApplication::focusWidget(), d.txtPassword);
            EXPECT_EQ(d.lblContextHelp->text(), d.txtPassword->toolTip());
            QApplication::processEvents(); // the posted {Home}+{End}
            // Holds only after the events have been processed, because the keys are sent without
            // waiting and the selection does not exist yet when click returns.
            EXPECT_EQ(d.txtPassword->selectedText(), d.txtPassword->text());
            QTest::keyClicks(d.txtPassword, QStringLiteral("Z"));
            EXPECT_EQ(d.txtPassword->text(), QStringLiteral("Z")) << "typing replaces the selected password";
        });
        // An ASSERT and not an EXPECT, since the lines below index the first entry and must not
        // run on an empty list.
        ASSERT_EQ(platform.boxes.size(), 1u) << c.typed;
        EXPECT_EQ(platform.boxes[0].text, QStringLiteral("Invalid Password, try again!"));
        EXPECT_EQ(platform.boxes[0].title, QStringLiteral("Login"));
        EXPECT_EQ(platform.boxes[0].buttons, platform::Buttons::Ok);
        EXPECT_EQ(platform.boxes[0].icon, platform::Icon::None);
        ASSERT_EQ(platform.keysSent.size(), 1u);
        EXPECT_EQ(platform.keysSent[0].window, &d);
        // In this key notation a plus sign means Shift: Home goes to the start, then Shift+End
        // selects up to the end.
        EXPECT_EQ(platform.keysSent[0].keys, QStringLiteral("{Home}+{End}"));
        EXPECT_FALSE(platform.keysSent[0].wait);
        EXPECT_FALSE(d.LoginSucceeded);
        EXPECT_TRUE(mdlGlobals::LoginPassword.isEmpty());
    }
}

TEST_F(LoginFixture, EmptyExpectedPasswordOpensEmptyAndPassesEmpty)
{
    login::frmLogin d(platform, QString());
    EXPECT_EQ(d.txtPassword->text(), QString());
    run(d, [](login::frmLogin& d) { d.cmdOK->click(); });
    EXPECT_TRUE(d.LoginSucceeded);
}

TEST_F(LoginFixture, CancelAndEscapeStoreNothing)
{
    // The stored texts are not reset between the two passes, so anything the click on Cancel
    // stored would still show up in the Escape pass.
    for (bool escape : {false, true}) {
        login::frmLogin d(platform, QStringLiteral("pw"));
        run(d, [&](login::frmLogin& d) {
            if (escape)
                QTest::keyClick(d.txtHost, Qt::Key_Escape);
            else
                d.cmdCancel->click();
            EXPECT_FALSE(d.isVisible());
        });
        EXPECT_FALSE(d.LoginSucceeded);
        EXPECT_TRUE(mdlGlobals::LoginHost.isEmpty());
        // The password box held "pw" when the dialog closed, so an empty text here means that it
        // was not copied.
        EXPECT_TRUE(mdlGlobals::LoginPassword.isEmpty());
    }
}

TEST_F(LoginFixture, UserNameFillsTheBoxUpTo24Characters)
{
    // A name of 24 characters is shown whole, but one of 25 is not cut to fit: the box stays
    // empty, just as when the platform has no name to give.
    struct Case {
        std::optional<std::string> name;
        const char* shown;
    } cases[] = {
        {std::string(24, 'u'), "uuuuuuuuuuuuuuuuuuuuuuuu"},
        {std::string(25, 'u'), ""},
        {std::nullopt, ""},
        {std::string("jo"), "jo"},
    };
    for (const Case& c : cases) {
        // Must come before the dialog is built: it is never shown here, so its constructor is what
        // fills the box.
        platform.userName = c.name;
        login::frmLogin d(platform, QString());
        EXPECT_EQ(d.txtUserName->text(), QString::fromLatin1(c.shown));
    }
}

TEST(ClientSettings, PasswordFileIsPrivateAndRoundTrips)
{
    // Clears away a file left by an earlier run, so that the first read finds none.
    QFile::remove(login::ClientSettings::filePath());
    EXPECT_EQ(login::ClientSettings::expectedPassword(), QString()) << "no built-in value";
    // The returned optional holds an error, so an empty one means success. The value contains an
    // equals sign, a space and a non-ASCII letter, which must all come back unchanged.
    ASSERT_FALSE(login::ClientSettings::setExpectedPassword(QStringLiteral("p=ss wörd")));
    EXPECT_EQ(login::ClientSettings::expectedPassword(), QStringLiteral("p=ss wörd"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(login::ClientSettings::filePath()).constData(), &st), 0);
    // The mask keeps only the permission bits of st_mode; 0600 is read and write for the owner and
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A line break in the password is refused with an error, and the next check shows that the
    // password stored before is still in place.
    EXPECT_TRUE(login::ClientSettings::setExpectedPassword(QStringLiteral("two\nlines")).has_value());
    EXPECT_EQ(login::ClientSettings::expectedPassword(), QStringLiteral("p=ss wörd"));
    QFile::remove(login::ClientSettings::filePath());
}

} // namespace
