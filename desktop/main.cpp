// corvane-desktop: removal, a background service, or the setup window with its tray.
// Removal and the services are chosen before the window system starts, so they need no
// display and run beside a running desktop program.
#include "commands/table.hpp"
#include "entry.hpp"
#include "gate/runner.hpp"
#include "page_store.hpp"
#include "shell/run.hpp"
#include "uninstall.hpp"

#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace corvane::desktop;
    const std::vector<std::string> args(argv, argv + argc);
    const Route route = corvane::desktop::route(args);
    if (route.kind == Route::Kind::shell) shell::catch_end_signals();
    switch (route.kind) {
        case Route::Kind::uninstall: corvane::uninstall::main(); return 0;
        case Route::Kind::service:
            corvane::runner::run(route.mode,
                                 route.data ? std::optional<std::filesystem::path>(*route.data) : std::nullopt);
        case Route::Kind::shell: break;
    }
    return shell::run({.background = route.background, .lookup = commands::find, .page = page_store::files()});
}
