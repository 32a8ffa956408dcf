/*
 * Passes a property name and its new value to a stored callback when the base class calls
 * useProperty for OK. The base class builds the controls from the texts given here.
 */
#include "jobs/frmModifyJob.h"

#include <QComboBox>
#include <QPlainTextEdit>

namespace jobs {

frmModifyJob::frmModifyJob(ModifyJobFn modifyJob, QWidget* owner)
    : PropertyDialog(
          {
              "frmModifyJob",
              QStringLiteral("Modify Job Property"),
              QStringLiteral("This list includes job properties that can be modified using JobModify method"),
              QStringLiteral("New &Value:"),
              "txtNewValue",
              QString(),
              QStringLiteral("Press the OK button modify the selected property"),
          },
          owner),
      txtNewValue(valueBox()), modifyJob_(std::move(modifyJob))
{
}

void frmModifyJob::useProperty()
{
    QString PropertyName = ddlPropertyName->currentText();
    // Shift+Enter breaks become CR LF as well, so two lines "a" and "b" give "a\r\nb" however they
    // were split.
    QString NewValue = boxText(*txtNewValue, QStringLiteral("\r\n"), SoftBreaks::AsLineBreak);
    bool ConfirmMessage = true;
    modifyJob_(PropertyName, NewValue, ConfirmMessage);
}

} // namespace jobs
