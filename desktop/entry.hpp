// What the desktop program's arguments ask for. Only the first argument after the program's
// path decides, compared exactly: removal and the service modes never reach the window
// system, so they work without a display and beside a running desktop program.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::desktop {

struct Route {
    enum class Kind { uninstall, service, shell };
    Kind kind = Kind::shell;
    std::string mode;                 // service: the mode, empty when none was given
    std::optional<std::string> data;  // service: the data folder, when given
    bool background = false;          // shell: some argument is exactly --background
};

// `args` holds the program's own path first.
Route route(const std::vector<std::string>& args);

}  // namespace corvane::desktop
