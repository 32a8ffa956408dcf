#pragma once
// What the two remote execution dialogs share about their frame and keys.
#include <QSize>

class QDialog;
class QKeyEvent;
class QPushButton;

namespace exec {

// A fixed dialog border without minimise and maximise buttons, a client area of the given twips, centred
// on the owner's screen.
void setUpFixedDialog(QDialog& dialog, int widthTwips, int heightTwips);

// Enter presses the focused button (there is no default button) and Esc presses the cancel button.
// Returns whether the key was taken.
bool handleDialogKey(QDialog& dialog, QKeyEvent& event, QPushButton& cancelButton);

} // namespace exec
