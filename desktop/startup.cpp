#include "startup.hpp"

#include "address_setup.hpp"
#include "app_state.hpp"
#include "background/pairing_watch.hpp"
#include "background/status_loop.hpp"
#include "ids.hpp"
#include "paths.hpp"
#include "tasks.hpp"
#include "tray/facts.hpp"
#include "uninstall.hpp"
#include "updates/updates.hpp"

#include <iostream>

namespace corvane::desktop {

namespace {

// A log-in start shows no window once the computer has an address: the tray is enough.
void hide_for_login_start(Handle& handle, bool background) {
    if (!background) return;
    if (state_copy(handle).has_step(ids::step::kAddress)) handle.shell.hide_main_window();
}

// Puts the corvane program shipped beside this one into the data folder. When a new copy
// went in on a computer with an address, the services restart onto it, each after the
// previous one. Nothing here stops the start, and nothing is reported: a program that
// can't be found or copied leaves the old copy running, and the next start tries again.
void install_command_line(Handle& handle, const StartupParts& parts) {
    const auto self = parts.own_program();
    if (!self) return;
    const auto copied = address_setup::install_cli(handle.app.data, paths::cli_path(*self));
    if (!copied || !*copied) return;
    if (!state_copy(handle).computer_id) return;
    const auto labels = services::unit_labels();
    for (const auto& label : {labels.engine, labels.gate, labels.connector}) {
        (void)handle.app.services.restart(label);
    }
}

// A data folder that can't be written holds nothing the window does: told at once, not at
// the first step that fails.
void tell_unwritable_folder(Handle& handle) {
    if (auto writable = paths::writable_data_dir(handle.app.data); !writable) {
        (void)handle.shell.message(std::string(kUnwritableTitle), writable.error().text(), DialogKind::error);
    }
}

}  // namespace

Status run_setup_hook(Handle& handle, bool background, const StartupParts& parts) {
    hide_for_login_start(handle, background);
    tell_unwritable_folder(handle);
    install_command_line(handle, parts);

    // The snapshot of a computer that is not set up: built without asking the gate, so the
    // start waits for nothing. The status loop's first pass replaces it.
    tray::StatusLines first = tray::status_lines(std::nullopt, State{}, 0, true, handle.app.services);
    tray::IconSetup setup{first.level, "Corvane", tray::build_menu(first),
                          [&handle](const std::string& id) { tray::on_menu_event(handle, id); }};
    auto icon = TRY(parts.make_icon(handle.shell, std::move(setup)));
    handle.tray.store(std::make_shared<tray::Tray>(std::move(icon), std::move(first)));

    if (parts.start_tasks) parts.start_tasks(handle);
    return {};
}

void start_background_tasks(Handle& handle) {
    // A removal that was cut short (the program killed while it deleted) is finished here.
    tasks::spawn([&handle] {
        if (const auto finished = uninstall::finish_cut_short(handle.app.data)) std::cout << *finished << '\n';
    });
    tasks::spawn([&handle] { background::desktop_loop(handle); });
    tasks::spawn([&handle] { pairing_watch::watch(handle); });
    tasks::spawn([&handle] { updates::update_loop(handle); });
    tasks::spawn([&handle] { updates::update_parts(handle); });
}

StartupParts program_parts() { return {address_setup::own_program, tray::icon_maker(), start_background_tasks}; }

void setup_hook(Handle& handle, bool background) {
    if (auto done = run_setup_hook(handle, background, program_parts()); !done) {
        std::cerr << "Couldn't show Corvane's tray icon: " << done.error().text() << "\n";
        handle.shell.exit(1);
    }
}

}  // namespace corvane::desktop
