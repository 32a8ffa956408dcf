// Everything of e2e::ServerProcess is in its header and in tests/support; tests/ctl lists this file.
#include "tests/e2e/ServerProcess.h"
