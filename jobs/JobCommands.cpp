#include "jobs/JobCommands.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "jobs/JobTree.h"
#include "jobs/TreeCommands.h"
#include "jobs/frmCreateJob.h"
#include "jobs/frmDescribeJob.h"
#include "jobs/frmModifyJob.h"
#include "jobs/frmWebBrowser.h"
#include "platform/Paths.h"
#include "platform/Platform.h"
#include "platform/TemporaryFiles.h"
#include "shell/Host.h"

namespace jobs {
namespace {

using shell::toText;
using shell::toValue;
using shell::vbArrow;
using shell::vbHourglass;

const QString kCrLf = QStringLiteral("\r\n");

QString latin1(const char* text)
{
    return QString::fromLatin1(text);
}

// strerror gives its text in the locale's encoding, hence fromLocal8Bit.
QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Writes the log to a new file. A file of that name is removed first and the new one is created
// exclusively and never through a link, so nothing planted in its place is followed or reused.
std::optional<QString> writeLogFile(const QString& path, const std::string& text)
{
    if (path.isEmpty())
        return QStringLiteral("there is no private temporary folder for it");
    const QByteArray native = QFile::encodeName(path);
    // ENOENT only means that there was no old file to remove.
    if (::unlink(native.constData()) != 0 && errno != ENOENT)
        return errnoText(errno);
    // If the name exists again by now, O_EXCL makes open fail instead of reusing it. Mode 0600
    // gives access to the owner alone, and O_CLOEXEC keeps the descriptor out of programs started
    // later.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errnoText(errno);
    std::size_t written = 0;
    int failure = 0;
    // write may take fewer bytes than offered. With 10000 bytes and a first write of 4096, the
    // next round offers the remaining 5904 from offset 4096. An empty text skips the loop and
    // leaves an empty file.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // A signal interrupted the call before anything was written, so the same bytes are offered
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 makes no progress and sets no errno; EIO stands in for it, and the loop
        // cannot spin forever.
        if (n <= 0) {
            failure = n < 0 ? errno : EIO;
            break;
        }
        written += std::size_t(n);
    }
    // close can still report a write error, so its result counts too, but an earlier failure is
    // kept as the one to report.
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure != 0) {
        // No half-written page is left behind.
        ::unlink(native.constData());
        // The code comes from failure and not from errno, which the unlink above may have changed.
        return errnoText(failure);
    }
    return std::nullopt;
}

std::optional<QString> removeLogFile(const QString& path)
{
    if (const int failure = platform::TemporaryFiles::remove(path); failure != 0)
        return errnoText(failure);
    return std::nullopt;
}

} // namespace

// What the four state commands differ in.
struct StateCommand {
    const char* question; // confirmation piece before the job's name; none for Disable and Enable
    const char* busyText;
    const char* method;
    bool runFlag; // RunJob takes a second argument, false
    const char* successText;
    enum class TreeUpdate { None, Disabled, Enabled, Removed } update;
    const char* failurePrefix;
};

// A null question makes runStateCommand go straight to the call without asking.
static constexpr StateCommand kDisable{nullptr,
                                       "Disabling job...",
                                       "DisableJob",
                                       false,
                                       "Job has been disabled",
                                       StateCommand::TreeUpdate::Disabled,
                                       "DisableJob Error: "};
static constexpr StateCommand kEnable{nullptr,
                                      "Enabling job...",
                                      "EnableJob",
                                      false,
                                      "Job has been enabled",
                                      StateCommand::TreeUpdate::Enabled,
                                      "EnableJob Error: "};
static constexpr StateCommand kDelete{
    "Are you sure you want to delete job \"", "Deleting job...",  "DeleteJob", false, "Job has been deleted",
    StateCommand::TreeUpdate::Removed,        "DeleteJob Error: "};
// Running changes neither the job's picture nor its place, so the tree is left alone.
static constexpr StateCommand kRun{"Are you sure you want to manually trigger job \"",
                                   "Running job...",
                                   "RunJob",
                                   true,
                                   "Job has been executed",
                                   StateCommand::TreeUpdate::None,
                                   "RunJob Error: "};

// Only references are kept, so the host, the tree and the tree commands must outlive this object.
JobCommands::JobCommands(shell::Host& host, JobTree& tree, TreeCommands& treeCommands)
    : host_(host), tree_(tree), treeCommands_(treeCommands)
{
}

// Checks the selection, confirms if the command has a question, calls the server and then updates
// the tree. The tree changes only after the server has answered 1, so a failed call leaves it as
// it was.
void JobCommands::runStateCommand(const StateCommand& command)
{
    if (!treeCommands_.IsJobSelected())
        return;
    if (command.question) {
        const QString name = tree_.selectedNode() ? tree_.selectedNode()->text : QString();
        // For a job named Backup, delete asks: Are you sure you want to delete job "Backup" ?
        const QString question = latin1(command.question) + name + QStringLiteral("\" ?");
        if (host_.platform().messageBox(host_.window(), question, QStringLiteral("Warning"), platform::Buttons::YesNo,
                                        platform::Icon::Question, true) != platform::Answer::Yes)
            return;
    }
    host_.ShowStatus(vbHourglass, latin1(command.busyText));
    // The key is taken before the call, so the Removed case below deletes the node that was
    // selected when the command started.
    const QString key = tree_.selectedNode() ? tree_.selectedNode()->key : QString();
    const QString jobId = treeCommands_.selectedJobId();
    remote::Args args{toValue(jobId)};
    if (command.runFlag)
        args.emplace_back(false);
    if (host_.invoke(command.method, args) != 1) {
        host_.reportFailure(latin1(command.failurePrefix));
        return;
    }
    host_.ShowStatus(vbArrow, latin1(command.successText));
    // The numbers below are those of ImageList::Picture: 5 is JobDisabled and 3 is Job.
    switch (command.update) {
    case StateCommand::TreeUpdate::Disabled:
        tree_.setSelectedImages(5, 5);
        break;
    case StateCommand::TreeUpdate::Enabled:
        tree_.setSelectedImages(3, 3);
        break;
    case StateCommand::TreeUpdate::Removed:
        tree_.removeNode(key);
        // The view would select a neighbour by itself; a second Delete must not fall on a job the
        // operator never chose.
        tree_.clearSelection();
        break;
    case StateCommand::TreeUpdate::None:
        break;
    }
}

void JobCommands::Command_DisableJob_Click()
{
    runStateCommand(kDisable);
}
void JobCommands::Command_EnableJob_Click()
{
    runStateCommand(kEnable);
}
void JobCommands::Command_DeleteJob_Click()
{
    runStateCommand(kDelete);
}
void JobCommands::Command_RunJob_Click()
{
    runStateCommand(kRun);
}

void JobCommands::Command_CreateJob_Click()
{
    // Declared outside the block because the text is still needed after the dialog has been
    // destroyed.
    QString definition;
    {
        // The dialog is gone before the first call starts.
        frmCreateJob dialog(host_.platform(), host_.window());
        host_.platform().showModal(dialog, host_.window());
        if (!dialog.Succeeded)
            return;
        definition = dialog.definitionText();
    }
    host_.repaintNow();
    host_.ShowStatus(vbHourglass, QStringLiteral("Creating new job..."));
    remote::Args create{toValue(definition)};
    const std::int32_t result = host_.invoke("CreateJob", create);
    // Unlike the methods that answer 1 for success, CreateJob returns the new job's id. Zero is
    // therefore a valid id, and only a negative number is a failure.
    if (result < 0) {
        host_.reportFailure(QStringLiteral("CreateJob Error: "));
        return;
    }
    // The new job's id: the number's digits, no sign and no blank ("0" for 0).
    const QString jobId = QString::number(result);

    // The third argument goes in as an empty string and is read back after the call, when it holds
    // the property's value.
    auto readProperty = [&](const char* name) {
        remote::Args args{toValue(jobId), std::string(name), std::string()};
        host_.invoke("GetJobProperty", args);
        return toText(args[2]);
    };
    // Name, state and folder are read back from the server, so the new tree node shows what the
    // server stored and not what the definition text says.
    const QString name = readProperty("NAME");
    const QString disabled = readProperty("DISABLED");
    const QString folder = readProperty("FOLDER_NAME");

    host_.ShowStatus(vbArrow, QStringLiteral("Job \"") + name + QStringLiteral("\" has been created"));
    treeCommands_.AddJobNode(jobId, name, disabled, folder);
}

void JobCommands::Command_ModifyJob_Click()
{
    if (!treeCommands_.IsJobSelected())
        return;
    // The dialog is a local of this method, so the captured this outlives it.
    frmModifyJob dialog([this](QString& PropertyName, QString& NewValue,
                               bool& ConfirmMessage) { ModifyJob(PropertyName, NewValue, ConfirmMessage); },
                        host_.window());
    host_.platform().showModal(dialog, host_.window());
}

void JobCommands::Command_DescribeJob_Click()
{
    if (!treeCommands_.IsJobSelected())
        return;
    // The dialog gets a function, not a value: each call of it asks the server again for the
    // property named.
    frmDescribeJob dialog([this](QString& PropertyName) { return DescribeJob(PropertyName); }, host_.window());
    host_.platform().showModal(dialog, host_.window());
}

// Sets one property of the selected job. On failure it returns early, so neither the node's text
// nor the confirmation message is reached.
void JobCommands::ModifyJob(QString& PropertyName, QString& NewValue, bool& ConfirmMessage)
{
    host_.ShowStatus(vbHourglass, QStringLiteral("Modifying job..."));
    const QString jobId = treeCommands_.selectedJobId();
    remote::Args args{toValue(jobId), toValue(PropertyName), toValue(NewValue)};
    if (host_.invoke("SetJobProperty", args) != 1) {
        host_.reportFailure(QStringLiteral("ModifyJob Error: "));
        return;
    }
    host_.ShowStatus(vbArrow, QStringLiteral("Job has been modified"));
    // The node is renamed before the message below reads its text: after a change from A to B, the
    // message names B. The comparison is case-sensitive.
    if (PropertyName == QLatin1String("NAME"))
        tree_.setSelectedText(NewValue);
    if (ConfirmMessage) {
        const QString shown = tree_.selectedNode() ? tree_.selectedNode()->text : QString();
        host_.platform().messageBox(host_.window(),
                                    QStringLiteral("Job \"") + shown + QStringLiteral("\" has been modified"),
                                    QString(), platform::Buttons::Ok, platform::Icon::None);
    }
}

// Returns an empty string when the call fails, "[N/A]" when the value is empty or only spaces, and
// otherwise the value unchanged.
QString JobCommands::DescribeJob(QString& PropertyName)
{
    host_.ShowStatus(vbHourglass, QStringLiteral("Describing job..."));
    const QString jobId = treeCommands_.selectedJobId();
    remote::Args args{toValue(jobId), toValue(PropertyName), std::string()};
    if (host_.invoke("GetJobProperty", args) != 1) {
        host_.reportFailure(QStringLiteral("DescribeJob Error: "));
        return QString();
    }
    host_.ShowStatus(vbArrow, QStringLiteral("Ready"));
    const QString value = toText(args[2]);
    // Only the space character counts as blank here: a value of tabs is shown as it is.
    qsizetype first = 0;
    // For three spaces, first reaches 3, the size, and "[N/A]" is returned. For two spaces and
    // "ab" it stops at 2, and the value is returned with its leading spaces.
    while (first < value.size() && value.at(first) == QLatin1Char(' '))
        ++first;
    if (first == value.size())
        return QStringLiteral("[N/A]");
    return value;
}

// what must contain %1, which the path replaces. The status line gets that sentence alone; the
// message box adds the reason on a second line.
void JobCommands::reportFileProblem(const QString& what, const QString& path, const QString& reason)
{
    const QString first = what.arg(path);
    host_.ShowStatus(vbArrow, first);
    host_.platform().messageBox(host_.window(), first + kCrLf + reason, QString(), platform::Buttons::Ok,
                                platform::Icon::None);
}

void JobCommands::Command_GetJobLog_Click()
{
    if (!treeCommands_.IsJobSelected())
        return;
    const QString jobId = treeCommands_.selectedJobId();
    host_.ShowStatus(vbHourglass, QStringLiteral("Retrieving job log..."));
    remote::Args args{toValue(jobId), std::string(), true};
    if (host_.invoke("GetJobLog", args) != 1) {
        host_.reportFailure(QStringLiteral("GetJobLog Error: "));
        // A failed retrieval ends the run: the main window unloads, closing the session.
        host_.unloadWindow();
        return;
    }
    // The page is written as the server sent it, byte for byte.
    const std::string* log = std::get_if<std::string>(&args[1]);

    host_.ShowStatus(vbHourglass, QStringLiteral("Saving log as HTML file..."));
    const QString logFile = platform::mapWindowsPath(QStringLiteral("c:\\temp\\joblog.htm"));
    // Named before it exists, so that however the program ends from here on the page goes with it.
    platform::TemporaryFiles::add(logFile);
    if (auto problem = writeLogFile(logFile, log ? *log : std::string())) {
        reportFileProblem(QStringLiteral("The job log cannot be saved to \"%1\":"), logFile, *problem);
        return;
    }

    host_.ShowStatus(vbHourglass, QStringLiteral("Displaying log in a Web Browser control..."));
    bool shown = false;
    QString showProblem;
    {
        frmWebBrowser viewer(logFile, host_.window());
        shown = viewer.navigated();
        showProblem = viewer.navigationError();
        if (shown) {
            const QString name = tree_.selectedNode() ? tree_.selectedNode()->text : QString();
            viewer.setWindowTitle(QStringLiteral("Job Log - ") + name);
            host_.platform().showModal(viewer, host_.window());
        }
    }
    // The file goes whether or not the viewer could show it.
    const std::optional<QString> removeProblem = removeLogFile(logFile);
    if (!shown) {
        reportFileProblem(QStringLiteral("The job log cannot be shown from \"%1\":"), logFile, showProblem);
        return;
    }
    if (removeProblem) {
        reportFileProblem(QStringLiteral("The temporary job log file \"%1\" cannot be deleted:"), logFile,
                          *removeProblem);
        return;
    }
    host_.ShowStatus(vbArrow, QStringLiteral("Ready."));
}

} // namespace jobs
