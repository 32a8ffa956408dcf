/*
 * Gives a dialog a client area of fixed size in twips, helpers that create and place its buttons
 * and labels, and its own handling of Esc and Enter. A derived dialog passes its size to the
 * constructor, adds its controls, and can then place itself with placeAt or centreOnScreen. Key
 * handling depends on the button given to setCancelButton; until one is set, Esc goes to QDialog.
 */
#include "jobs/FixedDialog.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextDocument>

#include "platform/Twips.h"

namespace jobs {

FixedDialog::FixedDialog(QWidget* owner, int clientWidthTwips, int clientHeightTwips) : QDialog(owner)
{
    // CustomizeWindowHint drops Qt's default decorations, so the title, system menu and close
    // button must each be named.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(platform::twips(clientWidthTwips), platform::twips(clientHeightTwips));
    setSizeGripEnabled(false);
}

QString FixedDialog::boxText(const QPlainTextEdit& box, const QString& lineBreak)
{
    // toPlainText() would turn no-break spaces into blanks; the raw text keeps every character and
    // separates the lines with the paragraph separator.
    QString text = box.document()->toRawText();
    // Breaks stand only between lines: "a" and "b" give a, CR LF, b, with nothing added at the
    // end.
    text.replace(QChar::ParagraphSeparator, lineBreak);
    return text;
}

void FixedDialog::placeAt(int leftTwips, int topTwips)
{
    move(platform::twips(leftTwips), platform::twips(topTwips));
}

void FixedDialog::centreOnScreen()
{
    // primaryScreen() is null when no screen is connected; the dialog then keeps its position.
    QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect place(QPoint(), size());
    place.moveCenter(screen->availableGeometry().center());
    move(place.topLeft());
}

QPushButton* FixedDialog::addButton(const char* name, const QString& caption, int left, int top, int width,
                                    int height)
{
    auto* button = new QPushButton(caption, this);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setGeometry(platform::twipsRect(left, top, width, height));
    return button;
}

QLabel* FixedDialog::addLabel(const char* name, const QString& caption, int left, int top, int width, int height)
{
    auto* label = new QLabel(caption, this);
    label->setObjectName(QString::fromLatin1(name));
    QRect place = platform::twipsRect(left, top, width, height);
    // The left edge stays: a place 60 pixels wide whose caption needs 75 grows to the right by 15.
    place.setWidth(std::max(place.width(), label->sizeHint().width()));
    label->setGeometry(place);
    return label;
}

void FixedDialog::keyPressEvent(QKeyEvent* event)
{
    // The keypad's Enter carries KeypadModifier, so that bit is ignored; with Shift, Ctrl or Alt
    // held the key goes on to QDialog.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && event->key() == Qt::Key_Escape) {
        // click() does nothing on a disabled button, so Esc then leaves the dialog open.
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

} // namespace jobs
