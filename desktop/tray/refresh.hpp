// The tray's refresh as the commands see it: after the address step or a start over, the
// tray shows the new facts at once instead of at the next pass of the status loop.
#pragma once

#include "handle.hpp"

namespace corvane::desktop::tray {

// Reads the facts and updates the tray when they changed. Blocking; never fails.
void refresh(Handle& handle);

}  // namespace corvane::desktop::tray
