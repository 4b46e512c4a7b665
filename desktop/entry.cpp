/*
 * Chooses the route from args[1] alone: "uninstall", or "run" with an optional mode and data
 * folder in args[2] and args[3], or else the shell.
 */
#include "entry.hpp"

#include <algorithm>

namespace corvane::desktop {

Route route(const std::vector<std::string>& args) {
    Route route;
    const std::string first = args.size() > 1 ? args[1] : std::string();
    if (first == "uninstall") {
        route.kind = Route::Kind::uninstall;
    } else if (first == "run") {
        route.kind = Route::Kind::service;
        if (args.size() > 2) route.mode = args[2];
        if (args.size() > 3) route.data = args[3];
    } else {
        // "--background" may sit in any position, even args[0], and is looked for only on the
        // shell route.
        route.background = std::ranges::find(args, "--background") != args.end();
    }
    return route;
}

}  // namespace corvane::desktop
