/*
 * Collects facts about this computer and its setup, turns them into the rows of a health report,
 * and reinstalls Corvane's parts. look gathers the gate's status, the system checks, the installed
 * part versions and the agent's location into Findings. run then turns those findings, along with
 * live queries for service state, the account's address probe, the screen probe and the stored
 * platform token, into rows in a fixed order. reinstall_parts installs the manifest's parts, then
 * restarts the services in order, but only when there is an address.
 */
#include "doctor.hpp"

#include "agent.hpp"
#include "ids.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "screen_probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

namespace corvane::doctor {
namespace {

// For {"a","b"} gives "a, b"; an empty list gives "".
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

// A row that offers `fix` when it is not ok.
Check row(std::string_view id, std::string label, bool ok, std::string detail, std::string fix) {
    return checks::make_check(std::string(id), std::move(label), ok, std::move(detail), std::move(fix));
}

// Gives nothing when no client can be made or the status request fails; the rows built from it
// then count as no phones, keep-awake on and not signed out.
std::optional<GateStatus> ask_gate(const State& state, const SecretStore& secrets) {
    const auto client = gate_client::new_client(state.gate_port, secrets);
    if (!client) return std::nullopt;
    auto answer = gate_client::status(*client);
    if (!answer) return std::nullopt;
    return std::move(*answer);
}

Check computer_row(const std::vector<SystemCheck>& system) {
    // The row shows the detail of the first failed system check; an empty list passes. It offers
    // no fix.
    const auto first_failed = std::find_if(system.begin(), system.end(), [](const SystemCheck& c) { return !c.ok; });
    const bool ok = first_failed == system.end();
    return checks::make_check(std::string(ids::check::kComputer), "This computer", ok,
                              ok ? "Can run Corvane" : first_failed->detail, std::nullopt);
}

Check parts_row(const parts::Versions& installed) {
    // Lists the names of the parts whose installed version differs from the manifest's.
    const auto stale = parts::outdated(installed, parts::manifest());
    return row(ids::check::kParts, "Corvane's parts", stale.empty(),
               stale.empty() ? "The tested versions" : "Not the tested version: " + joined(stale), "Reinstall");
}

Check projects_row(const State& state) {
    std::error_code ec;
    // The error_code keeps is_directory from throwing; an error counts as no folder, as does no
    // folder chosen.
    const bool ok = state.projects_dir && std::filesystem::is_directory(*state.projects_dir, ec);
    // A folder name need not be UTF-8; the row shows it all the same.
    return row(ids::check::kProjects, "Projects folder", ok,
               ok ? process::lossy_utf8(state.projects_dir->native()) : "No folder chosen, or it was moved",
               "Choose a folder");
}

Check address_row(const State& state, platform::AccountClient& account, const SecretStore& secrets) {
    const auto token = secrets.get("platform-token");
    // Without a stored token or a non-empty computer id, the reachability probe is not tried.
    if (!token || !has_computer_id(state)) {
        return row(ids::check::kAddress, "Your address", false, "No address yet", "Get my address");
    }
    const auto probe = account.probe(*token, *state.computer_id);
    // A probe that fails shows the probe's error text as the row's detail.
    if (!probe) return row(ids::check::kAddress, "Your address", false, probe.error().text(), "Restart connector");
    return row(ids::check::kAddress, "Your address", probe->reachable,
               probe->reachable ? "Answers from outside your network" : "Doesn't answer from outside your network",
               "Restart connector");
}

Check phones_row(const std::optional<GateStatus>& gate) {
    std::vector<std::string> names;
    if (gate) {
        for (const auto& phone : gate->phones) names.push_back(phone.name);
    }
    // Passes only when the gate answered and listed at least one phone.
    return row(ids::check::kPhones, "Phones", !names.empty(), names.empty() ? "No phone connected yet" : joined(names),
               "Connect a phone");
}

bool screen_sharing_on(std::uint16_t port) {
    // Runs its own io_context until the probe coroutine ends, so the caller is blocked; get()
    // rethrows anything the probe threw.
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(io, screen_probe::probe(port), boost::asio::use_future);
    io.run();
    return answer.get();
}

// A suggestion rather than a fault, whether it passes or not.
Check screen_row(std::uint16_t port) {
    const bool on = screen_sharing_on(port);
    Check check = row(ids::check::kScreen, "Remote screen", on, on ? "Screen Sharing is on" : "Screen Sharing is off",
                      "Open Sharing settings");
    check.optional = true;
    return check;
}

// The order of the service rows and of the restarts after new parts.
std::vector<std::string> units_in_order(const services::UnitLabels& labels) {
    return {labels.engine, labels.gate, labels.connector};
}

}  // namespace

// An id that is present but empty counts as none.
bool has_computer_id(const State& state) { return state.computer_id.has_value() && !state.computer_id->empty(); }

// Takes State by value and moves it into the findings. screen_port is not set here, so run adds
// the screen row only when the caller sets it.
Findings look(State state, const std::filesystem::path& data, const SecretStore& secrets) {
    Findings findings;
    findings.gate = ask_gate(state, secrets);
    const bool online = checks::service_up(platform::client_from_env().base());
    findings.system = checks::system_checks(online);
    findings.installed = parts::installed_versions(data);
    findings.agent = agent::locate(paths::home_dir().value_or(std::filesystem::path()));
    findings.state = std::move(state);
    return findings;
}

std::vector<Check> run(const Findings& findings, platform::AccountClient& account, services::ServiceManager& services,
                       const SecretStore& secrets) {
    // Rows come out in a fixed order: computer, parts, agent, projects, the three services,
    // address, phones, the optional screen row, keep-awake and account.
    const bool agent_found = findings.agent.has_value();
    std::vector<Check> rows{
        computer_row(findings.system),
        parts_row(findings.installed),
        row(ids::check::kAgent, "Coding agent", agent_found, agent_found ? "Installed" : "Not installed", "Install"),
        projects_row(findings.state),
    };

    const auto labels = services::unit_labels();
    // Holds references to the strings in labels, which stays alive through the loop below.
    const struct {
        std::string_view id;
        const char* title;
        const std::string& unit;
    } units[] = {{ids::check::kEngine, "Engine", labels.engine},
                 {ids::check::kGate, "Helper", labels.gate},
                 {ids::check::kConnector, "Connector", labels.connector}};
    for (const auto& unit : units) {
        const bool active = services.is_active(unit.unit);
        rows.push_back(row(unit.id, unit.title, active, active ? "Running" : "Stopped", "Restart"));
    }

    rows.push_back(address_row(findings.state, account, secrets));
    rows.push_back(phones_row(findings.gate));
    if (findings.screen_port) rows.push_back(screen_row(*findings.screen_port));
    // Only a gate that answers and reports keep_awake off fails this row.
    const bool awake = !findings.gate || findings.gate->keep_awake;
    rows.push_back(row(ids::check::kAwake, "Keep awake on power", awake, awake ? "On" : "Off", "Turn on"));
    // Needs a stored platform token; a gate that answered and reports signed_out also fails the
    // row, while an unreachable gate does not.
    const bool signed_in = secrets.get("platform-token").has_value() && !(findings.gate && findings.gate->signed_out);
    const char* account_detail = signed_in ? "Signed in" : "Signed out";
    rows.push_back(row(ids::check::kAccount, "Corvane account", signed_in, account_detail, "Sign in again"));
    return rows;
}

Status reinstall_parts(const std::filesystem::path& data, const parts::Progress& progress,
                       services::ServiceManager& services, const std::function<bool()>& has_address) {
    // Waits for any other installation of this data folder to end first.
    TRY(parts::install(data, parts::manifest(), progress));
    // has_address is asked only after the install succeeds. Without an address nothing is
    // restarted, and the first restart that fails stops the ones after it.
    if (!has_address()) return {};
    for (const auto& label : units_in_order(services::unit_labels())) {
        TRY(services.restart(label));
    }
    return {};
}

}  // namespace corvane::doctor
