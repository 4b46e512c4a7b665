// The desktop program's arguments: removal and the service modes are chosen before any
// window system start; everything else starts the window.
#include "entry.hpp"

#include <gtest/gtest.h>

namespace corvane::desktop {
namespace {

using Kind = Route::Kind;

struct RouteCase {
    const char* what;
    std::vector<std::string> args;
    Kind kind;
    std::string mode = {};
    std::optional<std::string> data = {};
    bool background = false;
};

TEST(Entry, TheFirstArgumentAloneDecides) {
    const RouteCase cases[] = {
        {"no argument starts the window", {"corvane-desktop"}, Kind::shell},
        {"an empty argument list starts the window", {}, Kind::shell},
        {"uninstall removes everything", {"corvane-desktop", "uninstall"}, Kind::uninstall},
        {"uninstall ignores what follows", {"corvane-desktop", "uninstall", "--now", "x"}, Kind::uninstall},
        {"another case is not uninstall", {"corvane-desktop", "Uninstall"}, Kind::shell},
        {"help starts the window", {"corvane-desktop", "help"}, Kind::shell},
        {"run alone hands the empty mode on", {"corvane-desktop", "run"}, Kind::service, ""},
        {"run gate uses the default data folder", {"corvane-desktop", "run", "gate"}, Kind::service, "gate"},
        {"a fourth argument is the data folder",
         {"corvane-desktop", "run", "engine", "/srv/c"},
         Kind::service,
         "engine",
         "/srv/c"},
        {"RUN is not run", {"corvane-desktop", "RUN", "gate"}, Kind::shell},
        {"run later in the list is not run", {"corvane-desktop", "--background", "run"}, Kind::shell, "", {}, true},
        {"--background is seen anywhere", {"corvane-desktop", "x", "--background"}, Kind::shell, "", {}, true},
        {"--background=1 is not --background", {"corvane-desktop", "--background=1"}, Kind::shell},
        {"a service start is never a background start",
         {"corvane-desktop", "run", "--background"},
         Kind::service,
         "--background"},
    };
    for (const RouteCase& c : cases) {
        const Route route = desktop::route(c.args);
        EXPECT_EQ(route.kind, c.kind) << c.what;
        EXPECT_EQ(route.mode, c.mode) << c.what;
        EXPECT_EQ(route.data, c.data) << c.what;
        EXPECT_EQ(route.background, c.background) << c.what;
    }
}

}  // namespace
}  // namespace corvane::desktop
