// corvane-desktop-probe: the desktop program's real shell, serving a test page and knowing
// a few commands more than the program, so the window suites can watch what the setup page
// cannot show: events sent during a command, and attempts to load pages of other origins.
// The page reports what it found through the bridge (probe_report), one line each.
#include "../probe_kit.hpp"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace corvane::desktop {
namespace {

using commands::ordered_json;

// Sends "probe-progress" five times, then answers: every event must reach the page
// before the answer does.
commands::Answer probe_events(Handle& handle, const commands::Args&) {
    for (int step = 1; step <= 5; ++step) handle.shell.emit("probe-progress", {{"step", step}});
    return "done";
}

// The address of the suite's server of foreign pages, from CORVANE_PROBE_FOREIGN.
commands::Answer probe_foreign(Handle&, const commands::Args&) {
    const char* address = std::getenv("CORVANE_PROBE_FOREIGN");
    return address != nullptr ? ordered_json(address) : ordered_json(nullptr);
}

// One finding of the test page, on standard output for the suite.
commands::Answer probe_report(Handle&, const commands::Args& args) {
    std::cout << "probe: " << args.string("line") << std::endl;
    return nullptr;
}

// A question put from a command's own thread, as removal and the tray put theirs.
commands::Answer probe_ask(Handle& handle, const commands::Args&) {
    const auto answer =
        handle.shell.ask("Native question", "Go on from a worker?", DialogKind::warning, "Go on", "Stay");
    return answer ? ordered_json(*answer) : ordered_json("not shown");
}

// Ends the program with status 3 once its message box is dismissed, as removal does.
commands::Answer probe_exit(Handle& handle, const commands::Args&) {
    Shell& shell = handle.shell;
    shell.message("Probe finished", "The probe ends when this box is closed.", DialogKind::info,
                  [&shell] { shell.exit(3); });
    return nullptr;
}

constexpr commands::ArgSpec kLine[] = {{"line", commands::ArgType::string}};
constexpr commands::Command kProbe[] = {
    {"probe_events", {}, probe_events}, {"probe_foreign", {}, probe_foreign}, {"probe_report", kLine, probe_report},
    {"probe_ask", {}, probe_ask},       {"probe_exit", {}, probe_exit},
};

}  // namespace
}  // namespace corvane::desktop

int main(int argc, char** argv) {
    using namespace corvane::desktop;
    return probe::run(argc, argv, probe::lookup<kProbe>);
}
