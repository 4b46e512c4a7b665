// corvane-tray-probe: the desktop program with its real shell, tray and background tasks,
// serving a test page that reports the events the tray and the pairing watch send, and
// runs the window commands a suite names in CORVANE_PROBE_PLAN (comma-separated).
#include "../probe_kit.hpp"

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::desktop {
namespace {

using commands::ordered_json;

// One finding of the test page, on standard output for the suite.
commands::Answer probe_report(Handle&, const commands::Args& args) {
    std::cout << "probe: " << args.string("line") << std::endl;
    return nullptr;
}

commands::Answer probe_plan(Handle&, const commands::Args&) {
    ordered_json names = ordered_json::array();
    const char* plan = std::getenv("CORVANE_PROBE_PLAN");
    std::istringstream list(plan != nullptr ? plan : "");
    for (std::string name; std::getline(list, name, ',');) {
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

constexpr commands::ArgSpec kLine[] = {{"line", commands::ArgType::string}};
constexpr commands::Command kProbe[] = {
    {"probe_report", kLine, probe_report},
    {"probe_plan", {}, probe_plan},
};

}  // namespace
}  // namespace corvane::desktop

int main(int argc, char** argv) {
    using namespace corvane::desktop;
    return probe::run(argc, argv, probe::lookup<kProbe>);
}
