#pragma once
// frmDescribeJob: reads one property of the selected job through the main window's DescribeJob.
#include <QString>
#include <functional>

#include "platform/FixedDialog.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace jobs {

class frmDescribeJob : public platform::FixedDialog {
    Q_OBJECT
public:
    // The main window's DescribeJob(PropertyName).
    using DescribeJobFn = std::function<QString(QString&)>;

    frmDescribeJob(DescribeJobFn describeJob, QWidget* owner);

    QLabel* lblPropertyName;
    QComboBox* ddlPropertyName;
    QLabel* lblNewValue;
    QPlainTextEdit* txtValue;
    QPushButton* OKButton;
    QPushButton* CancelButton;

private:
    void OKButton_Click();
    void CancelButton_Click();

    DescribeJobFn describeJob_;
};

} // namespace jobs
