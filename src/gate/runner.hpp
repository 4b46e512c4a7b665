// The service entry: `corvane run <mode> [data folder]`, which the systemd user units start.
// The gate runs in this process; the engine and the connector replace it, so that systemd
// supervises them directly and their output goes to the unit's log file.
#pragma once

#include "setup_record.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::runner {

namespace fs = std::filesystem;

// A program to execute, with its whole argument list (its own name first) and the exact
// environment table ("NAME=value" entries) it receives.
struct Command {
    fs::path program;
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

// What the engine's and the connector's command lines are made from.
struct Inputs {
    fs::path data_dir;
    State state;
    std::optional<fs::path> home;
    std::optional<fs::path> agent;  // the coding agent's program, when one was found
    std::optional<std::string> agent_api_key;
    std::optional<std::string> tunnel_token;
    std::map<std::string, std::string> inherited;  // the current environment
};

// Gathers the inputs from the data folder, the home folder and this process's environment.
Inputs gather(const fs::path& data_dir);

// The Node runtime running the engine package, bound to 127.0.0.1 at the engine port.
Command engine_command(const Inputs& inputs);

// The tunnel client, given its token from the secrets file.
Command connector_command(const Inputs& inputs);

// Runs the service `mode` ("gate", "engine" or "connector") for the data folder (the
// default data folder when none is given). Never returns: the gate's end, a failed start
// or an unknown mode ends the process; the other modes become their program.
[[noreturn]] void run(std::string_view mode, std::optional<fs::path> data_dir);

}  // namespace corvane::runner
