#pragma once
// frmModifyJob: sets one property of the selected job through the main window's ModifyJob.
#include <QString>
#include <functional>

#include "platform/FixedDialog.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace jobs {

class frmModifyJob : public platform::FixedDialog {
    Q_OBJECT
public:
    // The main window's ModifyJob(PropertyName, NewValue, ConfirmMessage).
    using ModifyJobFn = std::function<void(QString&, QString&, bool&)>;

    frmModifyJob(ModifyJobFn modifyJob, QWidget* owner);

    QLabel* lblPropertyName;
    QComboBox* ddlPropertyName;
    QLabel* lblNewValue;
    QPlainTextEdit* txtNewValue;
    QPushButton* OKButton;
    QPushButton* CancelButton;

private:
    void OKButton_Click();
    void CancelButton_Click();

    ModifyJobFn modifyJob_;
};

} // namespace jobs
