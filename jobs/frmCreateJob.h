#pragma once
// frmCreateJob: the job definition editor that Create Job opens, pre-filled with the built-in sample.
#include <QString>

#include "platform/FixedDialog.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace platform {
class Platform;
}

namespace jobs {

class frmCreateJob : public platform::FixedDialog {
    Q_OBJECT
public:
    // The Template button's file dialog and messages go through `platform`.
    frmCreateJob(platform::Platform& platform, QWidget* owner);

    // True once OK was pressed in this opening.
    bool Succeeded = false;

    // The text of txtJobDefinition as it is sent: lines joined by CR LF, or by the line break of the
    // template loaded last when that file used one kind throughout.
    QString definitionText() const;

    // The built-in sample definition (23 lines joined by CR LF, no line break after the last).
    static QString sampleDefinition();

    QLabel* lblHeader;
    QPlainTextEdit* txtJobDefinition;
    QPushButton* cmdOK;
    QPushButton* cmdCancel;
    QPushButton* cmdTemplate;

private:
    void cmdOK_Click();
    void cmdCancel_Click();
    void cmdTemplate_Click();
    void setDefinitionText(const QString& text, const QString& lineBreak);

    platform::Platform& platform_;
    QString lineBreak_;
    QString loadedText_;  // the sample or the template exactly as loaded
    QString loadedShown_; // how the box shows it
};

} // namespace jobs
