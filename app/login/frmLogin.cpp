/*
 * Asks for host, port, user name and password, and accepts the login when the password equals the
 * text given to the constructor. The constructor builds the controls and ends with Form_Load,
 * which fills in the user name; while the dialog is open, eventFilter keeps the help label in step
 * with the focus. OK and Cancel hide the dialog and leave the answer in LoginSucceeded for the
 * caller to read, and only an accepted login writes to mdlGlobals.
 */
#include "app/login/frmLogin.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <unistd.h>

#include "app/login/mdlGlobals.h"
#include "platform/FixedDialog.h"
#include "platform/Platform.h"
#include "platform/Twips.h"

namespace login {
namespace {

// The password box shows every character as "*".
class StarPasswordStyle final : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_LineEdit_PasswordCharacter)
            return '*';
        // With no delay a typed character is masked at once; some platforms would otherwise show
        // the last one for a moment.
        if (hint == SH_LineEdit_PasswordMaskDelay)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

constexpr int kUserNameBuffer = 25;

} // namespace

QString frmLogin::localHostName()
{
    // The buffer starts as zeros and gethostname is told of one byte less, so the last byte stays
    // zero and the text ends even if a long name was cut without a terminator. A failed call or an
    // empty name gives "localhost".
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return QStringLiteral("localhost");
    return QString::fromLocal8Bit(name);
}

frmLogin::frmLogin(platform::Platform& platform, const QString& expectedPassword, QWidget* owner)
    : QDialog(owner), platform_(platform), expectedPassword_(expectedPassword)
{
    using platform::twipsRect;
    setObjectName(QStringLiteral("frmLogin"));
    setWindowTitle(QStringLiteral("  Login to Zarnex Scheduler server"));
    // Fixed border, no control box: no close button, no system menu, no minimise or maximise.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(platform::twips(4485), platform::twips(3405));

    const QString host = localHostName();

    // The two helpers return plain pointers; the dialog is the parent of each control and deletes
    // it.
    auto label = [this](const char* name, const QString& caption, QRect place) {
        auto* l = new QLabel(caption, this);
        l->setObjectName(QString::fromLatin1(name));
        l->setGeometry(place);
        return l;
    };
    auto edit = [this](const char* name, const QString& text, const QString& tip, QRect place) {
        auto* e = new QLineEdit(text, this);
        e->setObjectName(QString::fromLatin1(name));
        e->setToolTip(tip);
        e->setGeometry(place);
        // Lets eventFilter see the box gain the focus and show its tool tip in the help label, so
        // a control without a tip would empty the label.
        e->installEventFilter(this);
        return e;
    };

    lblHost = label("lblHost", QStringLiteral("&Host Computer:"), twipsRect(240, 135, 1320, 270));
    txtHost = edit("txtHost", host,
                   QStringLiteral("Enter TCP/IP address or network name of the remote computer running Zarnex "
                                  "Scheduler server. Specify ") +
                       host + QStringLiteral(" if Zarnex Scheduler is running on this computer."),
                   twipsRect(1665, 120, 2565, 345));
    lblPort = label("lblPort", QStringLiteral("P&ort:"), twipsRect(240, 525, 1320, 270));
    txtPort = edit("txtPort", QStringLiteral("1096"),
                   QStringLiteral("Enter port number on which Zarnex Scheduler is listening for incoming connections"),
                   twipsRect(1665, 510, 630, 345));
    // Five characters hold the highest TCP port, 65535. Letters are not refused here.
    txtPort->setMaxLength(5);
    lblUserName = label("lblUserName", QStringLiteral("&User Name:"), twipsRect(225, 990, 1320, 270));
    txtUserName =
        edit("txtUserName", QString(), QStringLiteral("Enter your user name"), twipsRect(1650, 975, 2565, 345));
    lblPassword = label("lblPassword", QStringLiteral("&Password:"), twipsRect(225, 1380, 1320, 270));
    txtPassword = edit("txtPassword", expectedPassword_,
                       QStringLiteral("Enter passord required for succesfull connection to the Zarnex Scheduler"),
                       twipsRect(1650, 1365, 2565, 345));
    txtPassword->setEchoMode(QLineEdit::Password);
    auto* starStyle = new StarPasswordStyle;
    // setStyle does not take ownership, so the style is made a child of the box and is deleted
    // with it.
    starStyle->setParent(txtPassword);
    txtPassword->setStyle(starStyle);

    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setToolTip(QStringLiteral("Press OK button to connect to the specified Zarnex Scheduler"));
    cmdOK->setGeometry(twipsRect(855, 1980, 1140, 390));
    // Enter in one of the text boxes presses OK, since this is a dialog and OK is its default
    // button.
    cmdOK->setDefault(true);
    cmdOK->installEventFilter(this);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    cmdCancel->setToolTip(QStringLiteral("Press the Cancel button to cancel Examples"));
    cmdCancel->setGeometry(twipsRect(2460, 1980, 1140, 390));
    cmdCancel->installEventFilter(this);

    lblContextHelp = new QLabel(this);
    lblContextHelp->setObjectName(QStringLiteral("lblContextHelp"));
    lblContextHelp->setGeometry(twipsRect(0, 2640, 4455, 735));
    lblContextHelp->setFrameStyle(QFrame::Box | QFrame::Plain);
    // The tips are shown literally; the host's tip contains the computer's name, which must not be
    // read as markup.
    lblContextHelp->setTextFormat(Qt::PlainText);
    lblContextHelp->setWordWrap(true);
    lblContextHelp->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // An access key leads to the first control after its label in the tab order that takes the focus:
    // User Name, Host Computer and Port to the host box, Password to OK.
    lblUserName->setBuddy(txtHost);
    lblHost->setBuddy(txtHost);
    lblPort->setBuddy(txtHost);
    lblPassword->setBuddy(cmdOK);
    // A label whose buddy is a button clicks it; the Password key must only move the focus to OK.
    lblPassword->installEventFilter(this);

    // Each call places the second control behind the first, so the chain is built from front to
    // back. The access key targets above follow from this order and have to be changed with it.
    setTabOrder(txtHost, txtPort);
    setTabOrder(txtPort, txtUserName);
    setTabOrder(txtUserName, txtPassword);
    setTabOrder(txtPassword, cmdOK);
    setTabOrder(cmdOK, cmdCancel);

    connect(cmdOK, &QPushButton::clicked, this, &frmLogin::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmLogin::cmdCancel_Click);

    // Comes last because it needs txtUserName to exist.
    Form_Load();
}

void frmLogin::Form_Load()
{
    // GetUserNameA into a 25-character buffer: a name of up to 24 characters fits with its NUL.
    char buffer[kUserNameBuffer] = {};
    std::uint32_t size = kUserNameBuffer;
    // A failed call may leave part of a name behind; clearing the buffer makes the box start empty
    // instead.
    if (!platform_.getUserName(buffer, &size))
        std::fill(std::begin(buffer), std::end(buffer), '\0');
    // strnlen stops at the end of the buffer even if no NUL was written, and the length does not
    // depend on what the call put into size.
    const std::size_t length = strnlen(buffer, kUserNameBuffer);
    txtUserName->setText(QString::fromLocal8Bit(buffer, qsizetype(length)));
}

void frmLogin::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    platform::FixedDialog::centreOnScreen(*this);
    // Sets the focus at each show, so the user starts in the host box. The focus event also gives
    // the help label its first text.
    txtHost->setFocus(Qt::OtherFocusReason);
}

bool frmLogin::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == lblPassword && event->type() == QEvent::Shortcut) {
        cmdOK->setFocus(Qt::ShortcutFocusReason);
        return true;
    }
    // The event is only observed and goes on to the base class, so the control still gets its
    // focus as usual.
    if (event->type() == QEvent::FocusIn) {
        if (auto* w = qobject_cast<QWidget*>(watched))
            lblContextHelp->setText(w->toolTip());
    }
    return QDialog::eventFilter(watched, event);
}

void frmLogin::cmdOK_Click()
{
    // An exact comparison: upper and lower case differ and blanks count. On a mismatch the dialog
    // stays open and LoginSucceeded stays false.
    if (txtPassword->text() != expectedPassword_) {
        platform_.messageBox(this, QStringLiteral("Invalid Password, try again!"), QStringLiteral("Login"),
                             platform::Buttons::Ok, platform::Icon::None);
        txtPassword->setFocus(Qt::OtherFocusReason);
        // Home followed by Shift+End selects the whole text, so that typing replaces it. The keys
        // go to the focused control, which is why the focus is set first.
        platform_.sendKeys(this, QStringLiteral("{Home}+{End}"), false);
        return;
    }
    LoginSucceeded = true;
    // The caller waiting for the dialog cannot go on until this slot has returned, so the four
    // texts are in place when it does, although they are stored after hide().
    hide();
    mdlGlobals::LoginHost = txtHost->text();
    mdlGlobals::LoginPort = txtPort->text();
    mdlGlobals::LoginUser = txtUserName->text();
    mdlGlobals::LoginPassword = txtPassword->text();
}

void frmLogin::cmdCancel_Click()
{
    // mdlGlobals is left untouched, so a cancelled login keeps whatever texts were there.
    LoginSucceeded = false;
    hide();
}

void frmLogin::reject()
{
    // Escape presses Cancel. Any other way of closing leaves LoginSucceeded as it is (false while open).
    cmdCancel_Click();
}

} // namespace login
