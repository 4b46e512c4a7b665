// The application handle: what every window command, tray action and background task is
// given. `App` is the program's shared record (data folder, account client, services,
// secrets, State under its lock); `Shell` is the window system; beside them, the flags and
// the tray that the program's threads share. One per process.
#pragma once

#include "app.hpp"
#include "outage.hpp"
#include "window_system.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace corvane::desktop {

namespace tray {
class Tray;
}

// A removal under way holds back the end of the program that a signal (a logout) or a lost
// display asks for, until the data folder is gone: ended half way, it would leave the
// services and the sign-in removed and most of the folder still there.
class RemovalHold {
public:
    void begin() {
        std::lock_guard lock(mutex_);
        removing_ = true;
    }
    // The removal is over: whether an end was asked for meanwhile, which is the caller's now.
    bool end() {
        std::lock_guard lock(mutex_);
        removing_ = false;
        done_.notify_all();
        return std::exchange(end_asked_, false);
    }
    // An end is asked for: true when a removal is under way, which ends the program itself
    // once it is over.
    bool hold_end() {
        std::lock_guard lock(mutex_);
        if (removing_) end_asked_ = true;
        return removing_;
    }
    // Blocks until no removal is under way.
    void wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return !removing_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool removing_ = false;
    bool end_asked_ = false;
};

struct Handle {
    App& app;
    Shell& shell;
    // Set once everything was removed: from then on no command may write the data folder
    // back into existence while the closing dialog is still open.
    std::atomic<bool> uninstalled{false};
    RemovalHold removal{};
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
