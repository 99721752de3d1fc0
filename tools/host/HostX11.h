#pragma once

// Makes the X client library safe for a command-line host: thread support switched on before any other
// X call, and an error handler that ignores protocol errors instead of ending the process (a plug-in's
// editor opened under a bare X server without a window manager raises some). Call first in main().
void installTolerantX11();
