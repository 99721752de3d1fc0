/*
 * Sets two process-wide Xlib options; Xlib ignores the handler's return value.
 */
#include "tools/host/HostX11.h"

#include <X11/Xlib.h>

namespace
{
int ignoreXError(Display*, XErrorEvent*) { return 0; }
}

void installTolerantX11()
{
    XInitThreads();
    XSetErrorHandler(ignoreXError);
}
