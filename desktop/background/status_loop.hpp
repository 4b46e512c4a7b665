// The tray kept current: the desktop's status loop over this program's tray.
#pragma once

#include "handle.hpp"

namespace corvane::desktop::background {

// heartbeat::desktop_loop refreshing this handle's tray. Never returns.
[[noreturn]] void status_loop(Handle& handle);

}  // namespace corvane::desktop::background
