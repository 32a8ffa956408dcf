/*
 * Holds the four login texts as plain globals, empty at start and after reset.
 */
#include "app/login/mdlGlobals.h"

namespace mdlGlobals {

QString LoginUser;
QString LoginPassword;
QString LoginHost;
QString LoginPort;

void reset()
{
    LoginUser.clear();
    LoginPassword.clear();
    LoginHost.clear();
    LoginPort.clear();
}

} // namespace mdlGlobals
