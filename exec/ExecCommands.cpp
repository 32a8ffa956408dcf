/*
 * Connects the menu commands to the server by way of the host. The two dialog commands open a
 * modal dialog and give it a callback into ExecuteCommand or ExecuteScript; these pack their
 * arguments, invoke the server's method, copy back what it left in them and report the outcome in
 * the status line. The third command just opens the help. The object keeps a reference to the
 * host, which must outlive it.
 */
#include "exec/ExecCommands.h"

#include "exec/frmExecuteCommand.h"
#include "exec/frmExecuteScript.h"
#include "platform/HelpEngine.h"
#include "platform/Platform.h"
#include "shell/Host.h"

namespace exec {
namespace {

// HELP_COMMAND runs a help macro; JI (JumpId) opens a file at the topic with the given context string.
constexpr char kHelpFile[] = "C:\\Program Files\\Zarnex Scheduler 2.0\\Zarnex.hlp";
// Each four backslashes in the source leave two in the macro text, where a help macro needs a
// backslash doubled inside a quoted string. The plain file name above needs one.
constexpr char kHelpMacro[] = "JI(`C:\\\\Program Files\\\\Zarnex Scheduler 2.0\\\\Zarnex.hlp',`IDH_QUOR_FUNCTIONS')";

// The component fills by-reference arguments in place; hand back what it left, as long as it kept the kind.
void takeText(const remote::Value& value, QString& text)
{
    if (std::holds_alternative<std::string>(value))
        text = shell::toText(value);
}

} // namespace

ExecCommands::ExecCommands(shell::Host& host) : host_(host) {}

void ExecCommands::Command_ExecuteCommand_Click()
{
    // The dialog is a local that ends with this function, so the callback's captured this is used
    // no longer than the call lasts.
    frmExecuteCommand dialog(host_.window(), host_.platform(),
                             [this](QString& Command, QString& StartDir, bool& Async, std::int32_t& Timeout) {
                                 ExecuteCommand(Command, StartDir, Async, Timeout);
                             });
    host_.ShowStatus(shell::vbArrow, QStringLiteral("Enter command line"));
    host_.platform().showModal(dialog, host_.window());
}

void ExecCommands::Command_ExecuteScript_Click()
{
    frmExecuteScript dialog(host_.window(), [this](QString& QuorScript) { ExecuteScript(QuorScript); });
    host_.ShowStatus(shell::vbArrow, QStringLiteral("Enter Quor script"));
    host_.platform().showModal(dialog, host_.window());
}

void ExecCommands::Command_AdvancedJobs_Click()
{
    // The help engine reports a missing file or topic itself; nothing here changes.
    host_.platform().winHelp(host_.window(), QByteArray(kHelpFile), platform::HELP_COMMAND, QByteArray(kHelpMacro));
}

void ExecCommands::ExecuteCommand(QString& Command, QString& StartDir, bool& Async, std::int32_t& Timeout)
{
    host_.ShowStatus(shell::vbHourglass, QStringLiteral("Executing command on the server..."));
    // The order is the server method's parameter order, and the indices used after the call depend
    // on it.
    remote::Args args{shell::toValue(Command), shell::toValue(StartDir), Async, Timeout};
    host_.invoke("RunShellCommand", args);
    takeText(args[0], Command);
    takeText(args[1], StartDir);
    // A value that came back as another kind is ignored: if Timeout went out as 30 and returned as
    // text, the caller still has 30.
    if (const auto* b = std::get_if<bool>(&args[2]))
        Async = *b;
    if (const auto* i = std::get_if<std::int32_t>(&args[3]))
        Timeout = *i;
    // The arguments are copied back before the result is looked at, so the caller gets them after
    // a failed call too. A result of 1 counts as success; any other goes to reportFailure with the
    // prefix for its message.
    if (host_.lastResult() == 1)
        host_.ShowStatus(shell::vbArrow, QStringLiteral("Command completed"));
    else
        host_.reportFailure(QStringLiteral("RunCommand Error: "));
}

void ExecCommands::ExecuteScript(QString& QuorScript)
{
    host_.ShowStatus(shell::vbHourglass, QStringLiteral("Executing script on the server..."));
    remote::Args args{shell::toValue(QuorScript)};
    host_.invoke("RunScript", args);
    takeText(args[0], QuorScript);
    if (host_.lastResult() == 1)
        host_.ShowStatus(shell::vbArrow, QStringLiteral("Script completed"));
    else
        host_.reportFailure(QStringLiteral("RunScript Error: "));
}

} // namespace exec
