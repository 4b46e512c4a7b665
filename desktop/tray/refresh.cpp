#include "tray/refresh.hpp"

#include "tray/facts.hpp"
#include "tray/tray.hpp"
#include "unix_time.hpp"

namespace corvane::desktop::tray {

void refresh(Handle& handle) {
    const State state = state_copy(handle);
    const auto status = gate_status(control_client(handle, state));
    const StatusLines lines =
        status_lines(status, state, unix_seconds(), handle.parts_ready.load(), handle.app.services);
    // Before the start-up hook put the tray in place there is nothing to compare with.
    if (const auto tray = handle.tray.load()) tray->show(lines);
}

}  // namespace corvane::desktop::tray
