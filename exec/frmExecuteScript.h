#pragma once
// The remote script dialog: a Quor script, pre-filled with a sample; OK hands it to the main window's
// ExecuteScript and the dialog stays open.
#include <functional>

#include "platform/FixedDialog.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace exec {

class frmExecuteScript : public platform::FixedDialog {
    Q_OBJECT
public:
    using ExecuteScriptFn = std::function<void(QString& QuorScript)>;

    frmExecuteScript(QWidget* owner, ExecuteScriptFn executeScript);

    // The script box's whole text with CR LF line ends, as it is sent.
    QString scriptText() const;
    // The script the box opens with.
    static QString sampleScript();

private:
    void OKButton_Click();
    void CancelButton_Click();

    ExecuteScriptFn executeScript_;

    QLabel* lblScript;
    QPlainTextEdit* txtScript;
    QPushButton* OKButton;
    QPushButton* CancelButton;
};

} // namespace exec
