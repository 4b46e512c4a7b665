// The computer's public address: one blocking sequence that starts the three background
// services, registers the computer with the account service and waits until the address
// answers from outside, with the small helpers that the sequence and its callers share.
#pragma once

#include "endpoints.hpp"
#include "engine.hpp"
#include "error.hpp"
#include "platform.hpp"
#include "secrets.hpp"
#include "services.hpp"
#include "setup_record.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The inputs of one address creation. The interfaces are borrowed: the caller keeps them
// alive for the run.
struct SetupContext {
    std::filesystem::path program;             // bin/corvane in the data folder, run by the units
    std::optional<std::filesystem::path> app;  // started at login; none from the terminal
    std::chrono::milliseconds probe_interval{3000};
    std::chrono::milliseconds probe_limit{120000};
    platform::AccountClient& account;
    EngineFactory engines;
    services::ServiceManager& services;
    SecretStore& secrets;
    std::filesystem::path data;
};

namespace address_setup {

// Told the text of each stage as it begins, one of ids::kAddressStages in their order.
using Progress = std::function<void(std::string_view)>;

using endpoints::kEnginePort;
using endpoints::kGatePorts;
using endpoints::PortRange;

// Starts the services, registers the computer and waits until its address answers from
// outside; answers that address (a host name without scheme). Blocking. What the steps
// record in `state` (ports, computer id and address, the step "address") is saved to
// state.json as they go and stays after a failure. One run at a time per data folder,
// across processes too: a second run waits for the first.
// Why a run ended besides the account service's and the engine's own failures: the
// engine never answered, the address never answered from outside, or the program runs
// from outside the Applications folder.
Error engine_not_started();
Error not_reachable();
Error not_in_applications();

Result<std::string> create_address(const SetupContext& context, State& state, std::string_view name,
                                   const Progress& progress);
// The same for a record that others share: the run works on a copy of `record`, taken
// under `record_lock` once the run is the only one, and puts the copy back under it whatever
// the outcome. The lock is held only while the record is copied.
Result<std::string> create_address(const SetupContext& context, std::mutex& record_lock, State& record,
                                   std::string_view name, const Progress& progress);

// The copy of the command-line program that the service units run: bin/corvane in the data
// folder.
std::filesystem::path cli_copy(const std::filesystem::path& data_dir);

// Copies the program `source` to bin/corvane in the data folder unless that already holds
// the same bytes; true when a new copy was put in place.
Result<bool> install_cli(const std::filesystem::path& data_dir, const std::filesystem::path& source);

// The computer's name: the pretty host name of /etc/machine-info, else the kernel's host
// name, else "My computer". Never fails.
std::string computer_name();
// The same from the two files given.
std::string computer_name(const std::filesystem::path& machine_info, const std::filesystem::path& hostname_file);

// `port` when a listener can be bound on 127.0.0.1 there, else a port the system assigns,
// else `port` after all.
std::uint16_t usable_port(std::uint16_t port);

// The first port of the range, `skip` aside, that usable_port gives back unchanged.
std::optional<std::uint16_t> find_free_port(PortRange range, std::optional<std::uint16_t> skip);

Status save_state(const State& state, const std::filesystem::path& data_dir);

// Builds the unit of one service (run by `program` with "run", the name and the data
// folder, logging to logs/<name>.log) and installs it, which also (re)starts it.
Status service_spec(const SetupContext& context, std::string_view label, std::string_view name);

platform::RegisterBody registration_body(std::string_view name, std::uint16_t app_port);

// Creates the control-key secret (64 lowercase hexadecimal digits) when it is missing.
Status ensure_control_key(SecretStore& secrets);

// The desktop program's own executable.
Result<std::filesystem::path> own_program();

}  // namespace address_setup
}  // namespace corvane
