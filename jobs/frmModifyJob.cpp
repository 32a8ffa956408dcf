#include "jobs/frmModifyJob.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "jobs/PropertyBox.h"
#include "platform/Twips.h"

namespace jobs {

frmModifyJob::frmModifyJob(ModifyJobFn modifyJob, QWidget* owner)
    : platform::FixedDialog(owner, 6120, 1905), modifyJob_(std::move(modifyJob))
{
    setObjectName(QStringLiteral("frmModifyJob"));
    setWindowTitle(QStringLiteral("Modify Job Property"));
    centreOnScreen();

    lblPropertyName = addLabel("lblPropertyName", QStringLiteral("&Property:"), 240, 120, 735, 255);

    ddlPropertyName = makePropertyBox(
        this, QStringLiteral("This list includes job properties that can be modified using JobModify method"));
    lblPropertyName->setBuddy(ddlPropertyName);

    lblNewValue = addLabel("lblNewValue", QStringLiteral("New &Value:"), 240, 840, 975, 255);

    txtNewValue = new QPlainTextEdit(this);
    txtNewValue->setObjectName(QStringLiteral("txtNewValue"));
    txtNewValue->setGeometry(platform::twipsRect(1320, 840, 3015, 855));
    txtNewValue->setLineWrapMode(QPlainTextEdit::NoWrap);
    txtNewValue->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtNewValue->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtNewValue->setTabChangesFocus(true);
    lblNewValue->setBuddy(txtNewValue);

    OKButton = addButton("OKButton", QStringLiteral("&OK"), 4680, 120, 1215, 375);
    OKButton->setToolTip(QStringLiteral("Press the OK button modify the selected property"));
    CancelButton = addButton("CancelButton", QStringLiteral("&Close"), 4680, 600, 1215, 375);
    CancelButton->setToolTip(QStringLiteral("Press the Close button to close this dialog"));
    setCancelButton(CancelButton);

    setTabOrder(ddlPropertyName, txtNewValue);
    setTabOrder(txtNewValue, OKButton);
    setTabOrder(OKButton, CancelButton);

    connect(OKButton, &QPushButton::clicked, this, &frmModifyJob::OKButton_Click);
    connect(CancelButton, &QPushButton::clicked, this, &frmModifyJob::CancelButton_Click);
    ddlPropertyName->setFocus();
}

void frmModifyJob::OKButton_Click()
{
    setCursor(Qt::WaitCursor);
    QString PropertyName = ddlPropertyName->currentText();
    QString NewValue = boxText(*txtNewValue, QStringLiteral("\r\n"), SoftBreaks::AsLineBreak);
    bool ConfirmMessage = true;
    modifyJob_(PropertyName, NewValue, ConfirmMessage);
    setCursor(Qt::ArrowCursor);
}

void frmModifyJob::CancelButton_Click()
{
    close();
}

} // namespace jobs
