#pragma once
// What the desktop tests' main (DesktopMain.cpp) gives the tests.
#include <string>

namespace testsupport {

// The X display of the program's own desktop (":N").
const std::string& desktopDisplay();

} // namespace testsupport
