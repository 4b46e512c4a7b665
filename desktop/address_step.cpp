/*
 * Runs the desktop's address step. It copies the corvane command shipped beside the desktop
 * program into the data folder, then builds a SetupContext from the App's shared services and data
 * folder. It hands that context, with the App's state and lock, to address_setup::create_address.
 * The shorter overload first finds the running program's own path, then delegates.
 */
#include "address_step.hpp"

#include "paths.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>

namespace corvane::desktop::address_step {

namespace fs = std::filesystem;

Result<std::string> address_get(App& app, const fs::path& desktop_program, const address_setup::Progress& progress,
                                const std::function<void()>& refresh_tray) {
    if (auto copied = address_setup::install_cli(app.data, paths::cli_path(desktop_program)); !copied) {
        return fail("Couldn't set up the corvane command: " + copied.error().text());
    }
    std::optional<fs::path> autostart = desktop_program;
    // Under an AppImage, autostart points at the image file named by APPIMAGE; an unset or empty
    // variable keeps the desktop program's path.
    if (const char* image = std::getenv("APPIMAGE"); image != nullptr && *image != '\0') autostart = fs::path(image);

    const SetupContext context{
        .program = address_setup::cli_copy(app.data),
        .app = std::move(autostart),
        .probe_interval = std::chrono::seconds(3),
        .probe_limit = std::chrono::seconds(120),
        .account = app.account,
        .engines = app.engines,
        .services = app.services,
        .secrets = app.secrets,
        .data = app.data,
    };
    const std::string name = address_setup::computer_name();
    // TRY returns the failure at once, so the tray is refreshed only after an address comes back.
    std::string address = TRY(address_setup::create_address(context, app.state_lock, app.state, name, progress));
    if (refresh_tray) refresh_tray();
    return address;
}

Result<std::string> address_get(App& app, const address_setup::Progress& progress,
                                const std::function<void()>& refresh_tray) {
    const auto self = TRY(address_setup::own_program());
    return address_get(app, self, progress, refresh_tray);
}

}  // namespace corvane::desktop::address_step
