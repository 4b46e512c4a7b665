// New versions of the desktop program and refreshed parts, found and installed by the
// desktop itself.
#pragma once

#include "handle.hpp"

namespace corvane::desktop::updates {

// A first check a minute after start, then one a day after each check ends. Never returns.
void update_loop(Handle& handle);

// Asks the update feed for a newer version and offers it; `manual` also reports "up to
// date" and failures. Never fails outwardly.
void check_for_updates(Handle& handle, bool manual);

// Once at start: installs outdated parts and restarts the services that run them.
void update_parts(Handle& handle);

}  // namespace corvane::desktop::updates
