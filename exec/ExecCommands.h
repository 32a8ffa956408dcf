#pragma once
// Remote command, remote script and the help on Quor functions.
#include <QString>
#include <cstdint>

namespace shell {
class Host;
}

namespace exec {

class ExecCommands {
public:
    explicit ExecCommands(shell::Host& host);

    void Command_ExecuteCommand_Click();
    void Command_ExecuteScript_Click();
    void Command_AdvancedJobs_Click();

    // The main window's public methods that the dialogs call.
    void ExecuteCommand(QString& Command, QString& StartDir, bool& Async, std::int32_t& Timeout);
    void ExecuteScript(QString& QuorScript);

private:
    shell::Host& host_;
};

} // namespace exec
