#pragma once
// The commands on jobs: state commands, creation, the property dialogs and the log viewer.
#include <QString>
#include <cstdint>

namespace shell {
class Host;
}

namespace jobs {

class JobTree;
class TreeCommands;
struct StateCommand;

class JobCommands {
public:
    JobCommands(shell::Host& host, JobTree& tree, TreeCommands& treeCommands);

    void Command_DisableJob_Click();
    void Command_EnableJob_Click();
    void Command_DeleteJob_Click();
    void Command_RunJob_Click();
    void Command_CreateJob_Click();
    void Command_ModifyJob_Click();
    void Command_DescribeJob_Click();
    void Command_GetJobLog_Click();

    // The main window's public methods that the property dialogs call.
    void ModifyJob(QString& PropertyName, QString& NewValue, bool& ConfirmMessage);
    QString DescribeJob(QString& PropertyName);

private:
    // Disable, Enable, Delete and Run differ only in their texts, method and tree update.
    void runStateCommand(const StateCommand& command);
    // A temporary log file that cannot be written, shown or deleted: status line and message, then the
    // program goes on.
    void reportFileProblem(const QString& what, const QString& path, const QString& reason);

    shell::Host& host_;
    JobTree& tree_;
    TreeCommands& treeCommands_;
};

} // namespace jobs
