// What runs once when the window system's event loop starts: the log-in start's hiding,
// the command-line program put in place, the first tray, then the background tasks.
#pragma once

#include "handle.hpp"

namespace corvane::desktop {

// On the main thread, once, right after the window "main" was created. `background` is
// whether the program was started with --background.
void setup_hook(Handle& handle, bool background);

}  // namespace corvane::desktop
