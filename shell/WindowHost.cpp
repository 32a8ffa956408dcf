/*
 * Carries out the main window's shared steps on real Qt widgets. A component call made through
 * invoke runs on a worker thread while the calling thread waits in a local event loop, and its
 * result code lands in LastResult. Both reportFailure overloads read that stored code, so a
 * failure has to be reported before the next invoke overwrites it. With no component set, invoke
 * and lastErrorText supply a fixed code and text, so the same report still works.
 */
#include "shell/WindowHost.h"

#include <QApplication>
#include <QEventLoop>
#include <QStatusBar>
#include <QWidget>
#include <atomic>
#include <thread>

#include "platform/Platform.h"
#include "remote/Errors.h"

namespace shell {
namespace {

// Drops user input (mouse, keys, wheel, close requests) while a component call is under way, so that
// no handler of the client runs meanwhile; paint and timer events still go through.
class InputBlocker final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::Close:
            // Returning true alone would not keep a window open: Qt sends a close event already
            // accepted and closes the window unless it comes back ignored.
            event->ignore();
            return true;
        default:
            return QObject::eventFilter(watched, event);
        }
    }
};

} // namespace

WindowHost::WindowHost(QWidget& window, QStatusBar& statusBar, platform::Platform& platform)
    : window_(window), statusBar_(statusBar), platform_(platform)
{
}

WindowHost::~WindowHost() = default;

void WindowHost::ShowStatus(std::int32_t pointer, const QString& text)
{
    pointer_ = pointer;
    window_.setCursor(pointer == vbHourglass ? Qt::WaitCursor : Qt::ArrowCursor);
    statusBar_.showMessage(text);
}

QString WindowHost::statusText() const
{
    return statusBar_.currentMessage();
}

void WindowHost::repaintNow()
{
    window_.repaint();
}

std::int32_t WindowHost::invoke(std::string_view method, remote::Args& args)
{
    if (!component_) {
        LastResult = remote::kCannotCreate;
        return LastResult;
    }
    // The call runs on a worker thread while this thread waits in a local loop that keeps the windows
    // painted (busy text and pointer on screen) but lets no input through.
    std::atomic<bool> done{false};
    // A plain integer is enough, because the worker writes it before it ends and this thread reads
    // it only after join.
    std::int32_t result = 0;
    QEventLoop loop;
    InputBlocker blocker;
    qApp->installEventFilter(&blocker);
    std::thread worker([&] {
        result = component_->call(method, args);
        done.store(true);
        // Posted to the loop's thread, not called directly: a quit that arrives before exec has
        // started would be lost, while a queued one waits until exec handles events.
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    if (!done.load())
        loop.exec();
    // The worker refers to locals of this function, the loop among them, so it must have ended
    // before they go out of scope.
    worker.join();
    qApp->removeEventFilter(&blocker);
    LastResult = result;
    return LastResult;
}

QString WindowHost::lastErrorText()
{
    if (!component_)
        return QStringLiteral("The Zarnex Remote Control component is not loaded, so nothing was sent to the "
                              "server. Restart the client to load it again.");
    return QString::fromStdString(component_->lastError());
}

QString WindowHost::codeText(std::int32_t code)
{
    // With the prefix "DisableJob Error: ", code 5 gives two spaces before the digit and -1 gives
    // one, the minus taking the other place.
    return code >= 0 ? QLatin1Char(' ') + QString::number(code) : QString::number(code);
}

void WindowHost::reportFailure(const QString& prefix)
{
    ShowStatus(vbArrow, lastErrorText());
    const QString message = prefix + codeText(LastResult) + QStringLiteral("\r\n") + lastErrorText();
    platform_.messageBox(&window_, message, QString(), platform::Buttons::Ok, platform::Icon::None);
}

void WindowHost::reportFailure(const QString& prefix, const QString& errorText)
{
    ShowStatus(vbArrow, errorText);
    const QString message = prefix + codeText(LastResult) + QStringLiteral("\r\n") + errorText;
    platform_.messageBox(&window_, message, QString(), platform::Buttons::Ok, platform::Icon::None);
}

void WindowHost::unloadWindow()
{
    if (unload_)
        unload_();
    else
        window_.close();
}

void WindowHost::setComponent(std::unique_ptr<remote::Object> component)
{
    // Destroys the component held before, so this must not happen while invoke is waiting: its
    // worker is still using that object.
    component_ = std::move(component);
}

} // namespace shell
