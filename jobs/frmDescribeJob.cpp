#include "jobs/frmDescribeJob.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "jobs/PropertyBox.h"
#include "platform/Twips.h"

namespace jobs {

frmDescribeJob::frmDescribeJob(DescribeJobFn describeJob, QWidget* owner)
    : platform::FixedDialog(owner, 6120, 1905), describeJob_(std::move(describeJob))
{
    setObjectName(QStringLiteral("frmDescribeJob"));
    setWindowTitle(QStringLiteral("Describe Job Property"));
    centreOnScreen();

    lblPropertyName = addLabel("lblPropertyName", QStringLiteral("&Property:"), 240, 120, 735, 255);

    ddlPropertyName = makePropertyBox(
        this, QStringLiteral("This list includes job properties that can be described using JobDescribe method"));
    lblPropertyName->setBuddy(ddlPropertyName);

    lblNewValue = addLabel("lblNewValue", QStringLiteral("&Value:"), 240, 840, 975, 255);

    txtValue = new QPlainTextEdit(this);
    txtValue->setObjectName(QStringLiteral("txtValue"));
    txtValue->setGeometry(platform::twipsRect(1320, 840, 3015, 855));
    txtValue->setToolTip(QStringLiteral("This box contains the property value. [N/A] value indicates that the "
                                        "property is not supported for the selected job"));
    txtValue->setLineWrapMode(QPlainTextEdit::NoWrap);
    txtValue->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtValue->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtValue->setTabChangesFocus(true);
    lblNewValue->setBuddy(txtValue);

    OKButton = addButton("OKButton", QStringLiteral("&OK"), 4680, 120, 1215, 375);
    OKButton->setToolTip(QStringLiteral("Press the OK button describe the selected property"));
    CancelButton = addButton("CancelButton", QStringLiteral("&Close"), 4680, 600, 1215, 375);
    CancelButton->setToolTip(QStringLiteral("Press the Close button to close this dialog"));
    setCancelButton(CancelButton);

    setTabOrder(ddlPropertyName, txtValue);
    setTabOrder(txtValue, OKButton);
    setTabOrder(OKButton, CancelButton);

    connect(OKButton, &QPushButton::clicked, this, &frmDescribeJob::OKButton_Click);
    connect(CancelButton, &QPushButton::clicked, this, &frmDescribeJob::CancelButton_Click);
    ddlPropertyName->setFocus();
}

void frmDescribeJob::OKButton_Click()
{
    setCursor(Qt::WaitCursor);
    QString PropertyName = ddlPropertyName->currentText();
    const QString value = describeJob_(PropertyName);
    txtValue->setPlainText(value);
    setCursor(Qt::ArrowCursor);
}

void frmDescribeJob::CancelButton_Click()
{
    close();
}

} // namespace jobs
