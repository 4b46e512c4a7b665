// The full list of checks of an installed computer, which `corvane doctor` prints and the
// desktop's checks pane shows: one row builder for both programs, and the one repair that
// both carry out alike (reinstalling the parts).
#pragma once

#include "checks.hpp"
#include "error.hpp"
#include "gate_client.hpp"
#include "parts.hpp"
#include "platform.hpp"
#include "secrets.hpp"
#include "services.hpp"
#include "setup_record.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::doctor {

// What the rows are built from, read from the computer before the rows are made.
struct Findings {
    std::vector<SystemCheck> system;  // the five system rows
    std::optional<GateStatus> gate;   // none when the gate could not be asked, whatever the reason
    parts::Versions installed;
    std::optional<std::filesystem::path> agent;
    State state;
    // A local screen-sharing port to probe; none on Linux, where there is no screen row.
    std::optional<std::uint16_t> screen_port;
};

// Asks, one after the other: the running gate for its status, the account service's site
// whether it answers, the system, the installed parts and the coding agent. Blocking; never
// fails.
Findings look(State state, const std::filesystem::path& data, const SecretStore& secrets);

// The rows in their order: mac, parts, agent, projects, engine, gate, connector, address,
// phones, screen (only with a screen port), awake, account. Blocking: it queries the units
// and probes the address through the account service. Never fails: whatever cannot be read
// becomes a row that is not ok.
std::vector<Check> run(const Findings& findings, platform::AccountClient& account, services::ServiceManager& services,
                       const SecretStore& secrets);

// Whether the progress record names this computer at the account service.
bool has_computer_id(const State& state);

// Brings the parts to the manifest's versions, then, when `has_address` says so (asked once
// the parts are in place), restarts the engine, the gate and the connector so they run the
// new parts, stopping at the first restart that fails. Answers the installation's sentence
// or the restart's text.
Status reinstall_parts(const std::filesystem::path& data, const parts::Progress& progress,
                       services::ServiceManager& services, const std::function<bool()>& has_address);

}  // namespace corvane::doctor
