#include "app/frmExamplesMenu.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QStatusBar>

#include "app/CaptionButton.h"
#include "app/login/ClientSettings.h"
#include "app/login/frmLogin.h"
#include "app/login/mdlGlobals.h"
#include "platform/FixedDialog.h"
#include "platform/Platform.h"
#include "platform/TemporaryFiles.h"
#include "platform/Twips.h"
#include "remote/ProgId.h"
#include "remote/Registry.h"

using shell::vbArrow;
using shell::vbHourglass;

// CustomizeWindowHint turns off the default decorations, so the window asks just for the title,
// system menu and close button named here, with no minimise or maximise button to go with its
// fixed size.
frmExamplesMenu::frmExamplesMenu(platform::Platform& platform, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      platform_(platform)
{
    using platform::twipsRect;
    setObjectName(QStringLiteral("frmExamplesMenu"));
    setWindowTitle(QStringLiteral("Zarnex Pilo Client Examples"));
    setFixedSize(platform::twips(5745), platform::twips(6720));

    // tree_ owns the tree and TreeView1 is a plain pointer to the same object, so TreeView1 must
    // not be deleted or used after tree_ is gone.
    tree_ = std::make_unique<jobs::JobTree>(this);
    TreeView1 = tree_.get();
    TreeView1->widget()->setObjectName(QStringLiteral("TreeView1"));
    TreeView1->widget()->setGeometry(twipsRect(0, 0, 3615, 6375));
    TreeView1->setImageList(&ImageList1_);
    TreeView1->setToolTip(QStringLiteral("Press then Retrieve Jobs button to populate this treeview with jobs on "
                                         "the remote computer running Zarnex Scheduler"));

    struct ButtonLayout {
        // Address of the window's member pointer, through which the loop below stores the new
        // button.
        CaptionButton** button;
        const char* name;
        const char* caption; // the two-line captions are set at load
        const char* tip;
        int top, height;
    };
    // The rows run from top to bottom and their order is also the tab order. The first nine
    // buttons are 480 twips apart (120, 600, 1080 up to 3960); the taller two-line ones start at
    // 4560 and are 600 apart. The trailing blanks in the captions count in the centring, so
    // changing them moves the text.
    const ButtonLayout layout[] = {
        {&Command_GetJobs, "Command_GetJobs", "1.  &Retrieve Jobs",
         "Press this button to populate the treview with jobs and job folders", 120, 375},
        {&Command_DisableJob, "Command_DisableJob", "2.  Dis&able Job    ",
         "Press this button to disable the selected job", 600, 375},
        {&Command_EnableJob, "Command_EnableJob", "3.  &Enable Job     ",
         "Press this button to enable the selected job", 1080, 375},
        {&Command_CreateJob, "Command_CreateJob", "4.  &Create Job     ", "Press this button to create a new job", 1560,
         375},
        {&Command_DeleteJob, "Command_DeleteJob", "5.  &Delete Job     ",
         "Press this button to delete the selected job", 2040, 375},
        {&Command_GetJobLog, "Command_GetJobLog", "6.  &View Job Log",
         "Press this button to see event log for the selected job", 2520, 375},
        {&Command_ModifyJob, "Command_ModifyJob", "7.  &Modify Job     ",
         "Press this button to modify properties of the selected job", 3000, 375},
        {&Command_DescribeJob, "Command_DescribeJob", "8.  Descri&be Job ",
         "Press this button to see properties of the selected job", 3480, 375},
        {&Command_RunJob, "Command_RunJob", "9.  Run &Job         ",
         "Press this button to run the selected job on the server computer", 3960, 375},
        {&Command_ExecuteCommand, "Command_ExecuteCommand", "",
         "Press this button to execute any valid Opeation System command on the remote computer running Zarnex "
         "Scheduler",
         4560, 495},
        {&Command_ExecuteScript, "Command_ExecuteScript", "",
         "Press this button to execute any valid Quor script on the remote computer running Zarnex Scheduler", 5160,
         495},
        {&Command_AdvancedJobs, "Command_AdvancedJobs", "",
         "Press this button to obtain information about Zarnex Scheduler functions that can be used in job "
         "automation scripts",
         5760, 495},
    };
    // The tab chain starts at the tree, and each new button is linked behind the one before it.
    QWidget* previous = TreeView1->widget();
    for (const ButtonLayout& entry : layout) {
        auto* b = new CaptionButton(this);
        b->setObjectName(QString::fromLatin1(entry.name));
        b->setCaption(QString::fromLatin1(entry.caption));
        b->setToolTip(QString::fromLatin1(entry.tip));
        b->setGeometry(twipsRect(3840, entry.top, 1695, entry.height));
        b->setAutoDefault(false);
        setTabOrder(previous, b);
        previous = b;
        *entry.button = b;
    }
    // Qt lets Enter press a default button in dialogs only. This window is a plain widget, so the
    // flag affects the look and keyPressEvent does the pressing.
    Command_GetJobs->setDefault(true);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    // The bar ends exactly at the window's lower edge: 6390 + 330 = 6720 twips, the height set
    // above.
    StatusBar1->setGeometry(twipsRect(0, 6390, 5745, 330));
    StatusBar1->setSizeGripEnabled(false);
    StatusBar1->setFocusPolicy(Qt::NoFocus);

    // The order matters: the command objects take references to the host and the tree, and
    // jobCommands_ also to treeCommands_. The members are declared in the same order, so they are
    // destroyed in reverse and no user outlives what it refers to.
    host_ = std::make_unique<shell::WindowHost>(*this, *StatusBar1, platform_);
    // An unload asked for through the host takes the same way as the close button, through
    // closeEvent.
    host_->setUnloadHandler([this] { close(); });
    treeCommands_ = std::make_unique<jobs::TreeCommands>(*host_, *TreeView1);
    jobCommands_ = std::make_unique<jobs::JobCommands>(*host_, *TreeView1, *treeCommands_);
    execCommands_ = std::make_unique<exec::ExecCommands>(*host_);

    // The buttons hold no logic of their own; each click is handed to the command object in
    // charge. The lambdas read the member when the click comes, so the object must exist as long
    // as the buttons can be pressed.
    connect(Command_GetJobs, &QPushButton::clicked, this, [this] { treeCommands_->Command_GetJobs_Click(); });
    connect(Command_DisableJob, &QPushButton::clicked, this, [this] { jobCommands_->Command_DisableJob_Click(); });
    connect(Command_EnableJob, &QPushButton::clicked, this, [this] { jobCommands_->Command_EnableJob_Click(); });
    connect(Command_CreateJob, &QPushButton::clicked, this, [this] { jobCommands_->Command_CreateJob_Click(); });
    connect(Command_DeleteJob, &QPushButton::clicked, this, [this] { jobCommands_->Command_DeleteJob_Click(); });
    connect(Command_GetJobLog, &QPushButton::clicked, this, [this] { jobCommands_->Command_GetJobLog_Click(); });
    connect(Command_ModifyJob, &QPushButton::clicked, this, [this] { jobCommands_->Command_ModifyJob_Click(); });
    connect(Command_DescribeJob, &QPushButton::clicked, this, [this] { jobCommands_->Command_DescribeJob_Click(); });
    connect(Command_RunJob, &QPushButton::clicked, this, [this] { jobCommands_->Command_RunJob_Click(); });
    connect(Command_ExecuteCommand, &QPushButton::clicked, this,
            [this] { execCommands_->Command_ExecuteCommand_Click(); });
    connect(Command_ExecuteScript, &QPushButton::clicked, this,
            [this] { execCommands_->Command_ExecuteScript_Click(); });
    connect(Command_AdvancedJobs, &QPushButton::clicked, this, [this] { execCommands_->Command_AdvancedJobs_Click(); });
    connect(TreeView1, &jobs::JobTree::nodeExpanded, this, &frmExamplesMenu::TreeView1_Expand);
}

// Covers a window that is destroyed without having been closed. It works here because the members,
// host_ among them, are still alive in the destructor's body; after an earlier unload the call
// does nothing.
frmExamplesMenu::~frmExamplesMenu()
{
    Form_Unload();
}

bool frmExamplesMenu::Form_Load()
{
    // The blanks at the start of the second line are part of the layout and reach the screen,
    // since CaptionButton does not trim them.
    Command_ExecuteCommand->setCaption(QStringLiteral("A.  Exec&ute Remote") + QStringLiteral("\r\n") +
                                       QStringLiteral("     Command"));
    Command_ExecuteScript->setCaption(QStringLiteral("B.  Execute Remote") + QStringLiteral("\r\n") +
                                      QStringLiteral("     &Script"));
    Command_AdvancedJobs->setCaption(QStringLiteral("C.  RAS, SQL, &FTP,") + QStringLiteral("\r\n") +
                                     QStringLiteral("     Telnet, more..."));

    // Lays the Overlay picture over the Job picture to make the one for JobDisabled. Doing it here
    // has it in the list before a session exists from which jobs could be retrieved.
    ImageList1_.add(jobs::ImageList::JobDisabled, ImageList1_.overlay(jobs::ImageList::Job, jobs::ImageList::Overlay));

    bool succeeded = false;
    {
        // The dialog lives on the stack and has this window as its parent, so the inner block
        // destroys it before the window closes. Its answer is copied out first.
        login::frmLogin dialog(platform_, login::ClientSettings::expectedPassword(), this);
        platform_.showModal(dialog, this);
        succeeded = dialog.LoginSucceeded;
    }
    if (!succeeded) {
        // Form_Unload is also called directly, so the unload does not depend on close() reaching
        // closeEvent. If it did, unloaded_ is already set and the second call returns at once.
        close();
        Form_Unload();
        return false;
    }
    return true;
}

bool frmExamplesMenu::event(QEvent* e)
{
    if (e->type() == QEvent::WindowActivate) {
        // The base class handles the activation first and its answer is kept, because
        // Form_Activate does slow work and may show a message box before it returns.
        const bool result = QWidget::event(e);
        Form_Activate();
        return result;
    }
    return QWidget::event(e);
}

void frmExamplesMenu::Form_Activate()
{
    if (Activated_ || unloaded_)
        return;
    // Set before the work starts, not after it: closing the error box below can activate the
    // window again, and that second activation must find the flag set. It also means that a failed
    // start is not tried again.
    Activated_ = true;
    // Paints at once. The calls below run before control goes back to the event loop, so an
    // ordinary queued update would come too late and leave the window blank meanwhile.
    repaint();
    ShowStatus(vbHourglass, QStringLiteral("Loading Zarnex Remote Control interface..."));
    remote::CreateResult created = remote::create(remote::kRemoteControlProgId);
    if (!created.object) {
        ShowStatus(vbArrow, QStringLiteral("Error loading Zarnex Remote Control interface..."));
        platform_.messageBox(this, QStringLiteral("Error: cannot load Zarnex Remote Control"), QString(),
                             platform::Buttons::Ok, platform::Icon::None);
        // The window stays open without a component. hasComponent() is then false and Form_Unload
        // has nothing to close.
        return;
    }
    // The component moves into the host, which has to have it before OpenSession can be invoked.
    host_->setComponent(std::make_unique<remote::Object>(std::move(created.object)));

    ShowStatus(vbHourglass, QStringLiteral("Connecting to Zarnex Scheduler server..."));
    // The arguments go by position: user, password, "Winsock", host, port, an empty text and
    // false. The port is the text from the login box; nothing here checks that it is a number.
    remote::Args args{shell::toValue(mdlGlobals::LoginUser),
                      shell::toValue(mdlGlobals::LoginPassword),
                      remote::Value(std::string("Winsock")),
                      shell::toValue(mdlGlobals::LoginHost),
                      shell::toValue(mdlGlobals::LoginPort),
                      remote::Value(std::string()),
                      remote::Value(false)};
    // Only the result 1 counts as an open session. With any other value SessionOpen_ stays false,
    // so the unload releases the component without calling CloseSession.
    if (host_->invoke("OpenSession", args) == 1) {
        SessionOpen_ = true;
        ShowStatus(vbArrow, QStringLiteral("Press the Retrieve Jobs button to populate the treeview"));
    } else {
        host_->reportFailure(QStringLiteral("OpenSession Error: "));
    }
}

void frmExamplesMenu::Form_Unload()
{
    if (unloaded_)
        return;
    unloaded_ = true;
    // A viewer's page still on disk (the window closed while the log was shown, or a removal that failed
    // earlier) goes with the window.
    platform::TemporaryFiles::removeAll();
    if (!host_->component())
        return;
    if (SessionOpen_) {
        ShowStatus(vbHourglass, QStringLiteral("Closing Zarnex Scheduler connection..."));
        remote::Args none;
        host_->invoke("CloseSession", none);
    }
    host_->releaseComponent();
}

void frmExamplesMenu::closeEvent(QCloseEvent* e)
{
    // The session ends before the close is accepted. The event is never refused, so closing cannot
    // be cancelled from here.
    Form_Unload();
    e->accept();
}

void frmExamplesMenu::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    platform::FixedDialog::centreOnScreen(*this);
    // Ask for activation once shown: window managers give it to a new window, but without one (or with
    // focus-stealing prevention) the first activation, which opens the session, would wait for a click.
    if (!Activated_)
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Checked again because the queued call runs later, when the window may already
                // have been activated or hidden.
                if (!Activated_ && isVisible())
                    activateWindow();
            },
            Qt::QueuedConnection);
}

void frmExamplesMenu::keyPressEvent(QKeyEvent* e)
{
    // Enter presses the focused button, or the default button Retrieve Jobs when no button has the focus.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        // With the focus in the tree the cast gives null, and Enter then retrieves the jobs.
        if (auto* focused = qobject_cast<QPushButton*>(focusWidget()))
            focused->click();
        else
            Command_GetJobs->click();
        e->accept();
        return;
    }
    QWidget::keyPressEvent(e);
}

void frmExamplesMenu::TreeView1_Expand()
{
    // Puts the arrow pointer back and replaces whatever message was left in the status line.
    ShowStatus(vbArrow, QStringLiteral("Ready."));
}

// This method and the next three only pass the call on. The parameters are non-const references,
// so a change made by the command object reaches the dialog that called.
void frmExamplesMenu::ExecuteCommand(QString& Command, QString& StartDir, bool& Async, std::int32_t& Timeout)
{
    execCommands_->ExecuteCommand(Command, StartDir, Async, Timeout);
}

void frmExamplesMenu::ExecuteScript(QString& QuorScript)
{
    execCommands_->ExecuteScript(QuorScript);
}

void frmExamplesMenu::ModifyJob(QString& PropertyName, QString& NewValue, bool& ConfirmMessage)
{
    jobCommands_->ModifyJob(PropertyName, NewValue, ConfirmMessage);
}

QString frmExamplesMenu::DescribeJob(QString& PropertyName)
{
    return jobCommands_->DescribeJob(PropertyName);
}
