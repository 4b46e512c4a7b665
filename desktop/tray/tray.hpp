// The tray icon as the tray's logic drives it, and the record of what it shows. The icon
// itself belongs to the window system (the indicator backend under shell/); the logic sees
// only this small interface, so everything up to the last call runs without a display.
#pragma once

#include "error.hpp"
#include "handle.hpp"
#include "tray/menu.hpp"
#include "tray/status.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::desktop::tray {

// One tray icon. Calls come from any thread; the backend carries them to the main thread.
class Icon {
public:
    virtual ~Icon() = default;
    // Replaces the whole menu.
    virtual Status set_menu(const Menu& menu) = 0;
    virtual Status set_picture(TrayLevel level) = 0;
    virtual Status set_tooltip(const std::string& text) = 0;
};

// Called with the id of the clicked menu item, on the main thread.
using OnClick = std::function<void(const std::string& id)>;

struct IconSetup {
    TrayLevel level = TrayLevel::not_set_up;
    std::string tooltip;
    Menu menu;
    OnClick on_click;
};

// Builds the icon; on the main thread.
using IconMaker = std::function<Result<std::unique_ptr<Icon>>(Shell& shell, IconSetup setup)>;

// The window system's tray, put in place by the program's shell before the start-up hook
// runs. Without one, making an icon fails.
void set_icon_maker(IconMaker maker);
IconMaker icon_maker();

// The icon "main" and the snapshot last put on it.
class Tray {
public:
    Tray(std::unique_ptr<Icon> icon, StatusLines first) : icon_(std::move(icon)), shown_(std::move(first)) {}

    // A number for one refresh's reading of the facts, taken together with its copy of the
    // record (under the record's lock), so that a later reading has a larger number.
    std::uint64_t reading() noexcept { return readings_.fetch_add(1) + 1; }

    // Changes menu, picture and tooltip together when `lines` differs from what is shown;
    // false when they were equal and the icon was not touched. A failed change is dropped:
    // the snapshot is kept all the same, so the icon is tried again when the facts change.
    // Lines read before the ones last shown are dropped too (false): a refresh that waited
    // on a slow gate must not put back what the record said before a start over.
    bool show(const StatusLines& lines, std::uint64_t read);
    bool show(const StatusLines& lines) { return show(lines, reading()); }

    std::optional<StatusLines> shown() const;

private:
    mutable std::mutex lock_;  // held across the icon's changes, so they never interleave
    std::unique_ptr<Icon> icon_;
    std::optional<StatusLines> shown_;
    std::atomic<std::uint64_t> readings_{0};
    std::uint64_t shown_reading_ = 0;  // under lock_
};

// What a tray menu click does: "checks", "open" and "quit" at once on the main thread;
// every other id becomes a background run_action.
void on_menu_event(Handle& handle, const std::string& id);

// Acts on one menu id (the gate, a unit, a phone, diagnostics, updates), then refreshes
// the tray. Blocking; never fails: a failed action shows in the next status.
void run_action(Handle& handle, const std::string& id);

}  // namespace corvane::desktop::tray
