#pragma once
// The frame both job property dialogs share: the property box and the value box with their labels, OK and
// Close, one layout and focus order, the busy pointer while OK works. Each dialog names its window and value
// box and says what OK does.
#include <QString>

#include "platform/FixedDialog.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace jobs {

class PropertyDialog : public platform::FixedDialog {
    Q_OBJECT
public:
    QLabel* lblPropertyName;
    QComboBox* ddlPropertyName;
    QLabel* lblNewValue;
    QPushButton* OKButton;
    QPushButton* CancelButton;

protected:
    // What tells one dialog from the other.
    struct Texts {
        const char* name;        // the window's objectName
        QString title;           // its caption
        QString propertyToolTip; // the property box's tooltip
        QString valueCaption;    // lblNewValue's caption
        const char* valueName;   // the value box's objectName
        QString valueToolTip;    // the value box's tooltip; none when null
        QString okToolTip;       // OKButton's tooltip
    };

    PropertyDialog(const Texts& texts, QWidget* owner);

    // The multi-line value box (txtNewValue or txtValue).
    QPlainTextEdit* valueBox() const { return valueBox_; }

    // OK's own work, between the busy and the normal pointer. The dialog stays open.
    virtual void useProperty() = 0;

private:
    void OKButton_Click();
    void CancelButton_Click();

    QPlainTextEdit* valueBox_;
};

} // namespace jobs
