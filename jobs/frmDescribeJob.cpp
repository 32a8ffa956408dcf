/*
 * Looks up the value of the chosen property and shows it in the dialog. The base class builds the
 * controls from the texts given here and calls useProperty for OK, which passes the name to the
 * stored callback.
 */
#include "jobs/frmDescribeJob.h"

#include <QComboBox>
#include <QPlainTextEdit>

namespace jobs {

frmDescribeJob::frmDescribeJob(DescribeJobFn describeJob, QWidget* owner)
    : PropertyDialog(
          {
              "frmDescribeJob",
              QStringLiteral("Describe Job Property"),
              QStringLiteral("This list includes job properties that can be described using JobDescribe method"),
              QStringLiteral("&Value:"),
              "txtValue",
              QStringLiteral("This box contains the property value. [N/A] value indicates that the property is "
                             "not supported for the selected job"),
              QStringLiteral("Press the OK button describe the selected property"),
          },
          owner),
      txtValue(valueBox()), describeJob_(std::move(describeJob))
{
}

void frmDescribeJob::useProperty()
{
    // A local copy, because the callback takes a non-const reference; whatever it writes there is
    // dropped.
    QString PropertyName = ddlPropertyName->currentText();
    const QString value = describeJob_(PropertyName);
    txtValue->setPlainText(value);
}

} // namespace jobs
