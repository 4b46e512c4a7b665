// The desktop's address step: the core's address creation run on the program's shared
// record, with the corvane program that the desktop program ships beside itself.
#pragma once

#include "address_setup.hpp"
#include "app.hpp"
#include "error.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace corvane::desktop::address_step {

// Copies the corvane program shipped beside the desktop program into the data folder, runs
// create_address on a copy of `app.state` and puts the copy back whatever the outcome;
// after a success it waits for `refresh_tray`. Answers the address, or the sentence to show.
Result<std::string> address_get(App& app, const address_setup::Progress& progress,
                                const std::function<void()>& refresh_tray);
// The same with the desktop program's path given.
Result<std::string> address_get(App& app, const std::filesystem::path& desktop_program,
                                const address_setup::Progress& progress, const std::function<void()>& refresh_tray);

}  // namespace corvane::desktop::address_step
