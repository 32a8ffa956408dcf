/*
 * Runs a callable on the application object's thread, directly or through a blocking queued call.
 */
#include "tests/support/UiThread.h"

#include <QCoreApplication>
#include <QThread>

namespace testsupport {

void onUiThread(const std::function<void()>& look)
{
    QCoreApplication* app = QCoreApplication::instance();
    // A blocking queued call to the caller's own thread would deadlock, hence the direct call.
    if (QThread::currentThread() == app->thread())
        look();
    else
        QMetaObject::invokeMethod(app, look, Qt::BlockingQueuedConnection);
}

std::function<void(remote::Args&)> lookDuringCall(std::function<void()> look)
{
    // The closure owns `look`, so it can outlive this function.
    return [look = std::move(look)](remote::Args&) { onUiThread(look); };
}

} // namespace testsupport
