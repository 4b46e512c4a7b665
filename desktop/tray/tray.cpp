/*
 * Keeps the process-wide icon maker that the shell registers and hands out copies of it under one
 * lock. Records the snapshot a Tray last put on its icon, so equal or older readings leave the
 * icon alone. Routes menu clicks either to the shell right away or to a background run_action.
 */
#include "tray/tray.hpp"

#include "tasks.hpp"

namespace corvane::desktop::tray {

namespace {

std::mutex maker_lock;
IconMaker& maker() {
    static IconMaker registered;
    return registered;
}

}  // namespace

void set_icon_maker(IconMaker made) {
    const std::lock_guard guard(maker_lock);
    maker() = std::move(made);
}

IconMaker icon_maker() {
    const std::lock_guard guard(maker_lock);
    if (maker()) return maker();
    return [](Shell&, IconSetup) -> Result<std::unique_ptr<Icon>> {
        return fail("This program was built without a tray.");
    };
}

bool Tray::show(const StatusLines& lines, std::uint64_t read) {
    const std::lock_guard guard(lock_);
    if (read < shown_reading_) return false;
    shown_reading_ = read;
    if (shown_ == lines) return false;
    if (icon_) {
        (void)icon_->set_menu(build_menu(lines));
        (void)icon_->set_picture(lines.level);
        (void)icon_->set_tooltip(tooltip(lines.headline));
    }
    shown_ = lines;
    return true;
}

std::optional<StatusLines> Tray::shown() const {
    const std::lock_guard guard(lock_);
    return shown_;
}

void on_menu_event(Handle& handle, const std::string& id) {
    if (id == "checks") {
        handle.shell.show_main_window();
        handle.shell.emit("open-checks", nullptr);
    } else if (id == "open") {
        handle.shell.show_main_window();
    } else if (id == "quit") {
        handle.shell.exit(0);
    } else {
        // The id is copied into the task because the caller's string may be gone by then; the
        // handle is taken by reference and has to outlive the run.
        tasks::spawn([&handle, id] { run_action(handle, id); });
    }
}

}  // namespace corvane::desktop::tray
