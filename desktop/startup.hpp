// What runs once when the window system's event loop starts: the log-in start's hiding, a
// word when the data folder can't be written, the command-line program put in place, the
// first tray, then the background tasks.
#pragma once

#include "error.hpp"
#include "handle.hpp"
#include "tray/tray.hpp"

#include <filesystem>
#include <functional>
#include <string_view>

namespace corvane::desktop {

// On the main thread, once, right after the window "main" was created. `background` is
// whether the program was started with --background. When the tray cannot be made, says
// so on standard error and ends the program with status 1.
void setup_hook(Handle& handle, bool background);

// The title of the message shown at start when the data folder can't be written.
inline constexpr std::string_view kUnwritableTitle = "Corvane can't save its work";

// What the hook takes from the world, replaceable in tests.
struct StartupParts {
    std::function<Result<std::filesystem::path>()> own_program;
    tray::IconMaker make_icon;
    // Starts the background tasks; given the handle.
    std::function<void(Handle&)> start_tasks;
};

// The program's own parts: its executable, the registered tray, the four tasks.
StartupParts program_parts();

// The hook's steps; fails only when the tray icon cannot be made.
Status run_setup_hook(Handle& handle, bool background, const StartupParts& parts);

// Starts the status loop, the pairing watch, the update loop and the parts refresh, in
// that order, each on its own thread.
void start_background_tasks(Handle& handle);

}  // namespace corvane::desktop
