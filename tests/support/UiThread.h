#pragma once
// Looking at the windows while a component call is under way. The call wrapper runs the component on a
// worker thread while the UI thread waits in its loop, so an answer's action runs off the UI thread,
// where no widget may be touched: the look is handed to the UI thread, and the call waits for it.
#include <functional>

#include "remote/Value.h"

namespace testsupport {

// Runs `look` on the UI thread and returns once it has run (at once when already there).
void onUiThread(const std::function<void()>& look);

// An answer's action that takes `look` on the UI thread during the call.
std::function<void(remote::Args&)> lookDuringCall(std::function<void()> look);

} // namespace testsupport
