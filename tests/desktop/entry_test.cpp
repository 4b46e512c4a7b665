// The desktop program's arguments: removal and the service modes are chosen before any
// window system start; everything else starts the window.
#include "entry.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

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

// An X display that takes the program's connection and answers nothing until told to
// close: the program waits there, in the window system's start.
class SilentDisplay {
public:
    SilentDisplay() {
        for (int number = 40; number < 100 && display_.empty(); ++number) {
            listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener_, 4) == 0) {
                display_ = "127.0.0.1:" + std::to_string(number);
            } else {
                ::close(listener_);
                listener_ = -1;
            }
        }
    }
    ~SilentDisplay() {
        if (client_ >= 0) ::close(client_);
        if (listener_ >= 0) ::close(listener_);
    }
    const std::string& name() const { return display_; }

    // Whether a program connected within the limit.
    bool connected(int limit_ms) {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, limit_ms) != 1) return false;
        client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return client_ >= 0;
    }
    void hang_up() {
        ::close(client_);
        client_ = -1;
    }

private:
    int listener_ = -1;
    int client_ = -1;
    std::string display_;
};

// A logout in the first moments of start-up, before the window system is up: the end
// signals were caught first of all, so the signal doesn't kill the program there. It goes
// on and ends as it would have (here: the display can't be opened) instead of by the
// signal's default action.
TEST(Entry, AnEndSignalBeforeTheWindowSystemIsUpDoesNotKill) {
    SilentDisplay display;
    ASSERT_FALSE(display.name().empty()) << "no free X display number";
    testkit::TempDir dir;
    testkit::RunOptions options;
    options.env = {{"DISPLAY", display.name()},
                   {"GDK_BACKEND", "x11"},
                   {"HOME", dir.path().string()},
                   {"CORVANE_DATA_DIR", (dir / "data").string()}};
    options.unset_env = {"WAYLAND_DISPLAY"};
    testkit::Child program({std::getenv("CORVANE_DESKTOP_BIN")}, options);
    ASSERT_TRUE(display.connected(120000)) << "the program never opened its display";
    program.signal(SIGTERM);
    display.hang_up();
    const auto status = program.wait(std::chrono::seconds(120));
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(WIFSIGNALED(*status)) << "ended by signal " << WTERMSIG(*status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
}

}  // namespace
}  // namespace corvane::desktop
