// The ids the programs and the page share: the setup steps (state.json's steps_done holds
// them), the stages of making the address, the rows of the full list of checks, and how
// each failed row is repaired. The terminal and the desktop render the repairs; neither
// keeps its own list.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace corvane::ids {

namespace step {
inline constexpr std::string_view kSignIn = "sign-in";
inline constexpr std::string_view kCheck = "check";
inline constexpr std::string_view kInstall = "install";
inline constexpr std::string_view kAgent = "agent";
inline constexpr std::string_view kProjects = "projects";
inline constexpr std::string_view kAddress = "address";
inline constexpr std::string_view kScreen = "screen";
inline constexpr std::string_view kAwake = "awake";
inline constexpr std::string_view kPhone = "phone";
// An optional step the user passed by; it counts as done without having been done.
inline constexpr std::string_view kScreenSkipped = "screen-skipped";
}  // namespace step

// Every step in the order of the setup walk.
inline constexpr std::array<std::string_view, 9> kSteps{
    step::kSignIn,  step::kCheck,  step::kInstall, step::kAgent, step::kProjects,
    step::kAddress, step::kScreen, step::kAwake,   step::kPhone,
};

// The stages of making the computer's address, in the order they run. Each is reported by
// its one text, which the terminal prints and the page looks up in this list to mark its
// rows: the page's copy is written from this one when it is built.
namespace stage {
inline constexpr std::string_view kEngine = "Starting the engine";
inline constexpr std::string_view kGate = "Starting the gate";
inline constexpr std::string_view kRegister = "Creating your address";
inline constexpr std::string_view kConnector = "Starting the connector";
inline constexpr std::string_view kOutside = "Testing from outside your network";
}  // namespace stage

inline constexpr std::array<std::string_view, 5> kAddressStages{
    stage::kEngine, stage::kGate, stage::kRegister, stage::kConnector, stage::kOutside,
};

namespace check {
inline constexpr std::string_view kComputer = "mac";
inline constexpr std::string_view kParts = "parts";
inline constexpr std::string_view kAgent = "agent";
inline constexpr std::string_view kProjects = "projects";
inline constexpr std::string_view kEngine = "engine";
inline constexpr std::string_view kGate = "gate";
inline constexpr std::string_view kConnector = "connector";
inline constexpr std::string_view kAddress = "address";
inline constexpr std::string_view kPhones = "phones";
inline constexpr std::string_view kScreen = "screen";
inline constexpr std::string_view kAwake = "awake";
inline constexpr std::string_view kAccount = "account";
}  // namespace check

// What mends a failed row.
enum class Repair {
    none,               // nothing Corvane can do
    restart_engine,     // restart the engine's service
    restart_gate,       // restart the gate's service
    restart_connector,  // restart the connector's service; without an address, the step makes one
    reinstall_parts,    // install the tested parts again (and restart the services)
    install_agent,      // install the coding agent
    keep_awake_on,      // turn the gate's keep-awake back on
    sharing_settings,   // open the system's screen-sharing settings
    in_step,            // the user mends it in a setup step
};

struct CheckRepair {
    std::string_view check;
    Repair repair;
    // The setup step that mends the row: for in_step always; for restart_connector the
    // step that makes the missing address; empty otherwise.
    std::string_view step;
};

inline constexpr std::array<CheckRepair, 12> kRepairs{{
    {check::kComputer, Repair::none, {}},
    {check::kParts, Repair::reinstall_parts, {}},
    {check::kAgent, Repair::install_agent, {}},
    {check::kProjects, Repair::in_step, step::kProjects},
    {check::kEngine, Repair::restart_engine, {}},
    {check::kGate, Repair::restart_gate, {}},
    {check::kConnector, Repair::restart_connector, {}},
    {check::kAddress, Repair::restart_connector, step::kAddress},
    {check::kPhones, Repair::in_step, step::kPhone},
    {check::kScreen, Repair::sharing_settings, {}},
    {check::kAwake, Repair::keep_awake_on, {}},
    {check::kAccount, Repair::in_step, step::kSignIn},
}};

// Every repair in a step names a step of the walk.
static_assert(std::ranges::all_of(kRepairs, [](const CheckRepair& entry) {
    return entry.step.empty() ? entry.repair != Repair::in_step : std::ranges::find(kSteps, entry.step) != kSteps.end();
}));

// The row's repair; an unknown id has none.
constexpr CheckRepair repair_of(std::string_view check) {
    const auto* found = std::ranges::find(kRepairs, check, &CheckRepair::check);
    return found != kRepairs.end() ? *found : CheckRepair{check, Repair::none, {}};
}

}  // namespace corvane::ids
