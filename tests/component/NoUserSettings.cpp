// No component test may read the user's own component.conf: before any test runs, XDG_CONFIG_HOME names
// a folder that does not exist, so "Winsock" is plain TCP unless a test writes settings of its own.
#include <cstdlib>

namespace {

const bool isolated = [] { return ::setenv("XDG_CONFIG_HOME", "/nonexistent/zarnex-component-test", 1) == 0; }();

} // namespace
