/*
 * Rewrites a window property so that the X server sends an event that wakes Qt's event loop.
 */
#include "platform/HeldInput.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <xcb/xcb.h>

namespace platform {

void handOnHeldInput(QWidget* window)
{
    if (!window || QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    QWindow* native = window->window()->windowHandle();
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // The handle is tested before winId() is used below, since winId() would otherwise create the
    // native window.
    if (!native || !native->handle() || !x11 || !x11->connection())
        return;
    xcb_connection_t* c = x11->connection();
    static xcb_atom_t wake = XCB_ATOM_NONE;
    if (wake == XCB_ATOM_NONE) {
        const char name[] = "_ZARNEX_CALL_ENDED";
        // Waits for the server's answer, normally only once; a failed reply leaves the atom unset,
        // so the next call asks again.
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
        if (!reply)
            return;
        wake = reply->atom;
        std::free(reply);
    }
    // An empty value: the point is the PropertyNotify event the change brings, which Qt passes over.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_window_t(native->winId()), wake, XCB_ATOM_CARDINAL, 32, 0,
                        nullptr);
    // xcb buffers requests, so without this the change could sit unsent.
    xcb_flush(c);
}

} // namespace platform
