/*
 * Turns a SendKeys text into Qt key events for one widget. deliverKeys has parseSendKeys split the
 * whole text into strokes first, then gives the target a press and a release for each, in the
 * order of the text. keyTarget picks that widget beforehand and may find none, in which case
 * deliverKeys does nothing.
 */
#include "platform/SendKeys.h"

#include <QApplication>
#include <QHash>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>

namespace platform {
namespace {

const QHash<QString, Qt::Key>& namedKeys()
{
    static const QHash<QString, Qt::Key> keys{
        {QStringLiteral("HOME"), Qt::Key_Home},
        {QStringLiteral("END"), Qt::Key_End},
        {QStringLiteral("LEFT"), Qt::Key_Left},
        {QStringLiteral("RIGHT"), Qt::Key_Right},
        {QStringLiteral("UP"), Qt::Key_Up},
        {QStringLiteral("DOWN"), Qt::Key_Down},
        {QStringLiteral("TAB"), Qt::Key_Tab},
        {QStringLiteral("ENTER"), Qt::Key_Return},
        {QStringLiteral("ESC"), Qt::Key_Escape},
        {QStringLiteral("ESCAPE"), Qt::Key_Escape},
        {QStringLiteral("DEL"), Qt::Key_Delete},
        {QStringLiteral("DELETE"), Qt::Key_Delete},
        {QStringLiteral("BACKSPACE"), Qt::Key_Backspace},
        {QStringLiteral("BS"), Qt::Key_Backspace},
        {QStringLiteral("PGUP"), Qt::Key_PageUp},
        {QStringLiteral("PGDN"), Qt::Key_PageDown},
        {QStringLiteral("INSERT"), Qt::Key_Insert},
        {QStringLiteral("F1"), Qt::Key_F1},
    };
    return keys;
}

} // namespace

QList<KeyStroke> parseSendKeys(const QString& keys)
{
    QList<KeyStroke> strokes;
    // Modifiers add up until a key uses them, so "^+a" is A with Control and Shift; in
    // "{Home}+{End}" Shift applies to End alone.
    Qt::KeyboardModifiers held;
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const QChar c = keys.at(i);
        if (c == QLatin1Char('+')) {
            held |= Qt::ShiftModifier;
            continue;
        }
        if (c == QLatin1Char('^')) {
            held |= Qt::ControlModifier;
            continue;
        }
        if (c == QLatin1Char('%')) {
            held |= Qt::AltModifier;
            continue;
        }
        if (c == QLatin1Char('{')) {
            // "{}}" and "{{}" name the braces themselves.
            qsizetype close = keys.indexOf(QLatin1Char('}'), i + 2);
            // A brace that is never closed ends the parsing; the strokes read before it are still
            // returned.
            if (close < 0)
                break;
            const QString name = keys.mid(i + 1, close - i - 1);
            i = close;
            if (auto it = namedKeys().find(name.toUpper()); it != namedKeys().end())
                strokes.append({QKeyCombination(held, it.value()), QString()});
            else if (name.size() == 1)
                strokes.append({QKeyCombination(held, Qt::Key(name.at(0).toUpper().unicode())), name});
            // Cleared for an unknown name too, or its modifiers would pass to the next key.
            held = {};
            continue;
        }
        // Qt's codes for Latin letters are those of the capitals, so "a" gets Key_A while its text
        // stays "a".
        strokes.append({QKeyCombination(held, Qt::Key(c.toUpper().unicode())), QString(c)});
        held = {};
    }
    return strokes;
}

QWidget* keyTarget(QWidget* window)
{
    if (!window)
        return QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
    QWidget* top = window->window();
    // A window remembers its focus widget even while it is inactive.
    QWidget* focused = top->focusWidget();
    return focused ? focused : top;
}

void deliverKeys(QWidget* target, const QString& keys, bool wait)
{
    if (!target)
        return;
    for (const KeyStroke& s : parseSendKeys(keys)) {
        auto press = new QKeyEvent(QEvent::KeyPress, s.key.key(), s.key.keyboardModifiers(), s.text);
        auto release = new QKeyEvent(QEvent::KeyRelease, s.key.key(), s.key.keyboardModifiers(), s.text);
        // sendEvent leaves the events to the caller, who deletes them; postEvent takes them over,
        // so they must come from the heap and not be touched afterwards.
        if (wait) {
            QCoreApplication::sendEvent(target, press);
            QCoreApplication::sendEvent(target, release);
            delete press;
            delete release;
        } else {
            QCoreApplication::postEvent(target, press);
            QCoreApplication::postEvent(target, release);
        }
    }
}

} // namespace platform
