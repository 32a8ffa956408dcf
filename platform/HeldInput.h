#pragma once
// Input the window system held while the client waited for a component call.
class QWidget;

namespace platform {

// Call when a wait that held user input in the window system's queue is over. On X11 the held events
// are otherwise looked at only when the next event comes from the display (a mouse move, say), so keys
// typed during the call would show late; a change of a property of our own of `window`'s top-level
// window brings that event at once. Does nothing on other platforms or when the window has no native
// window.
void handOnHeldInput(QWidget* window);

} // namespace platform
