/*
 * Gives a dialog a fixed size, font and position, and answers its Enter and Esc keys by clicking
 * buttons, so a key press runs the same clicked handlers as the mouse.
 */
#include "exec/DialogFrame.h"

#include <QDialog>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>

#include "platform/Twips.h"

namespace exec {

void setUpFixedDialog(QDialog& dialog, int widthTwips, int heightTwips)
{
    // Qt hides a visible widget when its window flags change, so this belongs before the dialog is
    // shown.
    dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    dialog.setFixedSize(platform::twips(widthTwips), platform::twips(heightTwips));
    dialog.setSizeGripEnabled(false);
    // The measures were laid out for an 8-point dialog font; a larger one would run captions into the
    // controls beside them.
    QFont font = dialog.font();
    font.setPointSizeF(8.0);
    dialog.setFont(font);
    const QWidget* owner = dialog.parentWidget();
    // A dialog without an owner goes to the primary screen; with no screen at all it stays where
    // it is.
    const QScreen* screen = owner && owner->screen() ? owner->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        QRect frame(QPoint(), dialog.size());
        frame.moveCenter(screen->availableGeometry().center());
        dialog.move(frame.topLeft());
    }
}

bool handleDialogKey(QDialog& dialog, QKeyEvent& event, QPushButton& cancelButton)
{
    // Enter on the numeric keypad arrives with KeypadModifier set, so that one is let through;
    // Shift+Enter or Ctrl+Esc is left to the caller.
    if (event.modifiers() & ~Qt::KeypadModifier)
        return false;
    if (event.key() == Qt::Key_Escape) {
        cancelButton.click();
        return true;
    }
    if (event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter) {
        // With the focus on something other than a push button, such as a text box, Enter is not
        // taken and the result is false.
        if (auto* button = qobject_cast<QPushButton*>(dialog.focusWidget())) {
            button->click();
            return true;
        }
    }
    return false;
}

} // namespace exec
