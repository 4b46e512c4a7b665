#include "background/status_loop.hpp"

#include "heartbeat.hpp"
#include "tray/refresh.hpp"

namespace corvane::desktop::background {

void status_loop(Handle& handle) {
    heartbeat::desktop_loop(handle.app.data, [&handle] { tray::refresh(handle); });
}

}  // namespace corvane::desktop::background
