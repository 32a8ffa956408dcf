#pragma once
// The connection settings: written by the login dialog after a passed check, read by the session
// opening. They live in memory for one run; nothing saves them.
#include <QString>

namespace mdlGlobals {

extern QString LoginUser;
extern QString LoginPassword;
extern QString LoginHost;
extern QString LoginPort;

// Back to the empty texts of program start (for tests that run several sessions in one process).
void reset();

} // namespace mdlGlobals
