#pragma once
// Keystrokes in the SendKeys notation: "{Home}" names a key, "+", "^" and "%" hold Shift, Control and Alt
// for the key that follows, any other character is typed as it is.
#include <QKeyCombination>
#include <QList>
#include <QString>

class QWidget;

namespace platform {

struct KeyStroke {
    QKeyCombination key;
    QString text; // the character typed, for printable keys
};

// The strokes of a SendKeys text; an unknown {Name} yields nothing for that name.
QList<KeyStroke> parseSendKeys(const QString& keys);

// Where keystrokes sent for `window` go: the control that holds the focus inside window's top-level
// window, else that window itself. Right after a message box closes the window manager may not have
// activated the window again, so the application's focus widget can be none; the window's own focus
// widget is already the one its handler chose. Without a window, the application's focus widget.
QWidget* keyTarget(QWidget* window);

// Delivers the strokes (press and release each) to target: posted to its event queue when wait is false,
// sent at once when true.
void deliverKeys(QWidget* target, const QString& keys, bool wait);

} // namespace platform
