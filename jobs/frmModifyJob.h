#pragma once
// frmModifyJob: sets one property of the selected job through the main window's ModifyJob.
#include <QString>
#include <functional>

#include "jobs/PropertyDialog.h"

namespace jobs {

class frmModifyJob : public PropertyDialog {
    Q_OBJECT
public:
    // The main window's ModifyJob(PropertyName, NewValue, ConfirmMessage).
    using ModifyJobFn = std::function<void(QString&, QString&, bool&)>;

    frmModifyJob(ModifyJobFn modifyJob, QWidget* owner);

    QPlainTextEdit* txtNewValue;

private:
    void useProperty() override;

    ModifyJobFn modifyJob_;
};

} // namespace jobs
