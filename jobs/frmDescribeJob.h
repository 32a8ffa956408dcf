#pragma once
// frmDescribeJob: reads one property of the selected job through the main window's DescribeJob.
#include <QString>
#include <functional>

#include "jobs/PropertyDialog.h"

namespace jobs {

class frmDescribeJob : public PropertyDialog {
    Q_OBJECT
public:
    // The main window's DescribeJob(PropertyName).
    using DescribeJobFn = std::function<QString(QString&)>;

    frmDescribeJob(DescribeJobFn describeJob, QWidget* owner);

    QPlainTextEdit* txtValue;

private:
    void useProperty() override;

    DescribeJobFn describeJob_;
};

} // namespace jobs
