#include "shell/WindowHost.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEventLoop>
#include <QStatusBar>
#include <QWidget>
#include <atomic>
#include <thread>

#include "platform/HeldInput.h"
#include "platform/Platform.h"
#include "remote/Errors.h"

namespace shell {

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
    // The call runs on a worker thread while this thread waits, handling everything but user input: the
    // windows keep painting (busy text and pointer on screen) and no handler of the client runs. Keys,
    // clicks and close requests given meanwhile stay queued in the window system's queue and are handled
    // after the call, in the order given, by whatever has the focus then (type-ahead).
    std::atomic<bool> done{false};
    std::int32_t result = 0;
    // The busy pointer shows over every window of the client for the whole call, dialogs included.
    const bool busy = pointer_ == vbHourglass;
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    QAbstractEventDispatcher* const dispatcher = QAbstractEventDispatcher::instance();
    std::thread worker([&] {
        result = component_->call(method, args);
        done.store(true);
        if (dispatcher)
            dispatcher->wakeUp();
    });
    while (!done.load())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
    worker.join();
    if (busy)
        QApplication::restoreOverrideCursor();
    platform::handOnHeldInput(&window_);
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
