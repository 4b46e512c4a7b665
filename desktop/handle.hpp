// The application handle: what every window command, tray action and background task is
// given. `App` is the program's shared record (data folder, account client, services,
// secrets, State under its lock); `Shell` is the window system; beside them, the flags and
// the tray that the program's threads share. One per process.
#pragma once

#include "app.hpp"
#include "outage.hpp"
#include "window_system.hpp"

#include <atomic>
#include <memory>

namespace corvane::desktop {

namespace tray {
class Tray;
}

struct Handle {
    App& app;
    Shell& shell;
    // Set once everything was removed: from then on no command may write the data folder
    // back into existence while the closing dialog is still open.
    std::atomic<bool> uninstalled{false};
    // Whether every part is installed at the manifest's version: true until the status
    // loop's first check says otherwise. Written by those checks and by a failed parts
    // refresh, read by every tray refresh; a lone flag, so plain atomic loads and stores.
    std::atomic<bool> parts_ready{true};
    // The tray icon and the snapshot it shows, put in place once by the start-up hook.
    std::atomic<std::shared_ptr<tray::Tray>> tray{};
    // The failures of page commands and tray entries, each written to the desktop's output
    // once when it begins: the page polls some commands every few seconds.
    Outages outages{};
};

}  // namespace corvane::desktop
