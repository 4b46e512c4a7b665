#include "tray/refresh.hpp"

#include "tray/facts.hpp"
#include "tray/tray.hpp"
#include "unix_time.hpp"

#include <mutex>
#include <utility>

namespace corvane::desktop::tray {

void refresh(Handle& handle) {
    // Before the start-up hook put the tray in place there is nothing to show the facts on.
    const auto tray = handle.tray.load();
    if (!tray) return;
    // Refreshes run at once on several threads (the status loop, the tray's entries, the
    // commands), each waiting on the gate for its own time: numbered as they read the
    // record, the last reading's lines are the ones that stay.
    const auto [state, read] = [&] {
        const std::lock_guard lock(handle.app.state_lock);
        return std::pair{State::clone(handle.app.state), tray->reading()};
    }();
    const auto status = gate_status(control_client(handle, state));
    const StatusLines lines =
        status_lines(status, state, unix_seconds(), handle.parts_ready.load(), handle.app.services);
    tray->show(lines, read);
}

}  // namespace corvane::desktop::tray
