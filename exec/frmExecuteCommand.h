#pragma once
// The remote command dialog: a command line, whether to wait for it, and a time-out; OK hands them to the
// main window's ExecuteCommand and the dialog stays open for the next command.
#include <cstdint>
#include <functional>

#include "platform/FixedDialog.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace platform {
class Platform;
}

namespace exec {

class frmExecuteCommand : public platform::FixedDialog {
    Q_OBJECT
public:
    using ExecuteCommandFn =
        std::function<void(QString& Command, QString& StartDir, bool& Async, std::int32_t& Timeout)>;

    // `platform` shows the dialog's own messages; `executeCommand` is the main window's ExecuteCommand.
    frmExecuteCommand(QWidget* owner, platform::Platform& platform, ExecuteCommandFn executeCommand);

private:
    void OKButton_Click();
    void CancelButton_Click();

    platform::Platform& platform_;
    ExecuteCommandFn executeCommand_;

    QLabel* lblCommand;
    QLineEdit* txtCommand;
    QCheckBox* chkWait;
    QLabel* lblTimeout;
    QLineEdit* txtTimeout;
    QLabel* lblSeconds;
    QPushButton* OKButton;
    QPushButton* CancelButton;
};

} // namespace exec
