/*
 * Gives a dialog its fixed size, frame and keyboard rules, and reads text back from its multi-line
 * boxes. A derived dialog passes its size in twips, creates controls through the add helpers and
 * registers its cancel button. Esc and Enter then reach buttons as ordinary clicks, so keyboard
 * and mouse run the same handlers.
 */
#include "platform/FixedDialog.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextDocument>
#include <algorithm>

#include "platform/Twips.h"

namespace platform {

FixedDialog::FixedDialog(QWidget* owner, int clientWidthTwips, int clientHeightTwips) : QDialog(owner)
{
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(twips(clientWidthTwips), twips(clientHeightTwips));
    setSizeGripEnabled(false);
}

QString FixedDialog::boxText(const QPlainTextEdit& box, const QString& lineBreak, SoftBreaks softBreaks)
{
    // toPlainText() would turn no-break spaces into blanks; the raw text keeps every character and
    // separates the lines (blocks) with U+2029, and keeps U+2028 for a break typed with Shift+Enter.
    const QString text = box.document()->toRawText();
    QString joined;
    // CR LF adds one character per break: 1600 characters reserve 1700, enough for 100 breaks;
    // more only costs a reallocation.
    joined.reserve(text.size() + text.size() / 16);
    for (QChar c : text) {
        if (c == QChar::ParagraphSeparator || (c == QChar::LineSeparator && softBreaks == SoftBreaks::AsLineBreak))
            joined += lineBreak;
        else
            joined += c;
    }
    return joined;
}

void FixedDialog::placeAt(int leftTwips, int topTwips)
{
    move(twips(leftTwips), twips(topTwips));
}

void FixedDialog::centreOnScreen(QWidget& window)
{
    const QWidget* owner = window.parentWidget();
    const QScreen* screen = owner && owner->screen() ? owner->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // Before the window manager has framed the window its frame is its client area.
    QRect frame = window.frameGeometry();
    // Works on the frame because move() positions a window by its frame corner, not by its client
    // area.
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
}

QPushButton* FixedDialog::addButton(const char* name, const QString& caption, int left, int top, int width, int height)
{
    auto* button = new QPushButton(caption, this);
    button->setObjectName(QString::fromLatin1(name));
    // Qt makes buttons inside a QDialog auto-default unless told otherwise.
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setGeometry(twipsRect(left, top, width, height));
    return button;
}

QLabel* FixedDialog::addLabel(const char* name, const QString& caption, int left, int top, int width, int height)
{
    auto* label = new QLabel(caption, this);
    label->setObjectName(QString::fromLatin1(name));
    QRect place = twipsRect(left, top, width, height);
    // The hint depends on the font in force now, so the application font must be set earlier. A
    // 60-pixel measure with a 72-pixel caption gives 72; left edge and height stay.
    place.setWidth(std::max(place.width(), label->sizeHint().width()));
    label->setGeometry(place);
    return label;
}

void FixedDialog::keyPressEvent(QKeyEvent* event)
{
    // Enter on the number pad carries KeypadModifier, so it is masked out; Shift, Ctrl or Alt
    // still send the key to QDialog.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && event->key() == Qt::Key_Escape) {
        // click() does nothing on a disabled button, so Esc is then swallowed and the dialog stays
        // open.
        if (cancelButton_)
            cancelButton_->click();
        else
            QDialog::keyPressEvent(event);
        return;
    }
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        // A focused button takes Enter as a click; anywhere else Enter does nothing.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button && button->isEnabled())
            button->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace platform
