/*
 * Builds a dialog for entering a property name and a value, with its names and captions taken from
 * the caller's Texts. The constructor places the controls, then connects the buttons. OK runs
 * useProperty and its handler leaves the window open, so another property can follow; Close ends
 * it.
 */
#include "jobs/PropertyDialog.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "jobs/PropertyBox.h"
#include "platform/Twips.h"

namespace jobs {

PropertyDialog::PropertyDialog(const Texts& texts, QWidget* owner) : platform::FixedDialog(owner, 6120, 1905)
{
    setObjectName(QString::fromLatin1(texts.name));
    setWindowTitle(texts.title);
    centreOnScreen();

    lblPropertyName = addLabel("lblPropertyName", QStringLiteral("&Property:"), 240, 120, 735, 255);

    ddlPropertyName = makePropertyBox(this, texts.propertyToolTip);
    // The buddy gives the caption's Alt+P to the combo box, since a label takes no focus itself.
    lblPropertyName->setBuddy(ddlPropertyName);

    lblNewValue = addLabel("lblNewValue", texts.valueCaption, 240, 840, 975, 255);

    valueBox_ = new QPlainTextEdit(this);
    valueBox_->setObjectName(QString::fromLatin1(texts.valueName));
    // The right edge is 1320 + 3015 = 4335, clear of the buttons at 4680.
    valueBox_->setGeometry(platform::twipsRect(1320, 840, 3015, 855));
    if (!texts.valueToolTip.isNull())
        valueBox_->setToolTip(texts.valueToolTip);
    // Without wrapping, each line break on screen is one really in the value.
    valueBox_->setLineWrapMode(QPlainTextEdit::NoWrap);
    valueBox_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    valueBox_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on to OK instead of entering a tab character.
    valueBox_->setTabChangesFocus(true);
    lblNewValue->setBuddy(valueBox_);

    OKButton = addButton("OKButton", QStringLiteral("&OK"), 4680, 120, 1215, 375);
    OKButton->setToolTip(texts.okToolTip);
    CancelButton = addButton("CancelButton", QStringLiteral("&Close"), 4680, 600, 1215, 375);
    CancelButton->setToolTip(QStringLiteral("Press the Close button to close this dialog"));
    setCancelButton(CancelButton);

    // Each call puts its second widget after its first, so the pairs must run in chain order.
    setTabOrder(ddlPropertyName, valueBox_);
    setTabOrder(valueBox_, OKButton);
    setTabOrder(OKButton, CancelButton);

    connect(OKButton, &QPushButton::clicked, this, &PropertyDialog::OKButton_Click);
    connect(CancelButton, &QPushButton::clicked, this, &PropertyDialog::CancelButton_Click);
    ddlPropertyName->setFocus();
}

void PropertyDialog::OKButton_Click()
{
    setCursor(Qt::WaitCursor);
    useProperty();
    setCursor(Qt::ArrowCursor);
}

void PropertyDialog::CancelButton_Click()
{
    close();
}

} // namespace jobs
