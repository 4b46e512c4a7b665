/*
 * Runs the service modes. run checks the mode and the data folder, then runs the gate in this
 * process. For the other modes, gather collects state, secrets, home, agent and environment into
 * Inputs, engine_command or connector_command turns them into a Command, and the process execs it.
 * Both command builders start from the inherited environment and override only their own
 * variables, and every exit goes through finish.
 */
#include "gate/runner.hpp"

#include "agent.hpp"
#include "endpoints.hpp"
#include "gate/service.hpp"
#include "parts.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "secrets.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace corvane::runner {
namespace {

constexpr std::array<std::string_view, 7> kSystemFolders = {
    "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin", "/snap/bin",
};

// Variables under which the engine trusts every caller without its own sign-in (the
// hosted mode), or signs its tokens with a key someone else chose. The gate's engine
// account must stay the only way in, whatever the caller's environment holds.
constexpr std::array<std::string_view, 2> kEngineAuthOverrides = {"VITE_IS_PLATFORM", "JWT_SECRET"};

// The map is ordered by name, so the table comes out sorted with each name once. A variable set by
// the builders therefore replaces the inherited one rather than sitting beside it.
std::vector<std::string> table(const std::map<std::string, std::string>& env) {
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

// Flushes both standard streams before exiting with the given status, so buffered messages reach
// the unit's log.
[[noreturn]] void finish(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::exit(status);
}

}  // namespace

Inputs gather(const fs::path& data_dir) {
    Inputs inputs;
    inputs.data_dir = data_dir;
    inputs.state = State::load(data_dir / paths::kStateFile);
    inputs.home = paths::home_dir();
    // With no home folder, the agent is looked for from an empty path.
    inputs.agent = agent::locate(inputs.home.value_or(fs::path{}));
    const auto stored = secrets::load(data_dir / paths::kSecretsFile);
    if (auto key = stored.find("agent-api-key"); key != stored.end()) inputs.agent_api_key = key->second;
    if (auto token = stored.find("tunnel-token"); token != stored.end()) inputs.tunnel_token = token->second;
    inputs.inherited = process::current_environment();
    return inputs;
}

Command engine_command(const Inputs& inputs) {
    Command command;
    command.program = parts::node_binary(inputs.data_dir);
    command.argv = {
        command.program.string(),
        (inputs.data_dir / "engine" / "node_modules/@cloudcli-ai/cloudcli/dist-server/server/modules/cli/cli.js")
            .string(),
        "start",
    };

    // The overrides are removed from a copy, so the inherited table in Inputs stays as gathered.
    auto env = inputs.inherited;
    for (auto name : kEngineAuthOverrides) env.erase(std::string(name));
    env["HOST"] = "127.0.0.1";
    env["SERVER_PORT"] = std::to_string(inputs.state.engine_port.value_or(endpoints::kEnginePort));
    env["DATABASE_PATH"] = (inputs.data_dir / "engine" / "auth.db").string();
    if (inputs.state.projects_dir) env["WORKSPACES_ROOT"] = inputs.state.projects_dir->string();
    else if (inputs.home) env["WORKSPACES_ROOT"] = inputs.home->string();
    else env["WORKSPACES_ROOT"] = "";

    // Folders are searched in order: the runtime's own folder, then the agent's, then the system
    // folders. With a runtime in /d/bin and an agent in /h/bin, the value starts
    // "/d/bin:/h/bin:/usr/local/sbin".
    std::vector<fs::path> folders = {command.program.parent_path()};
    if (inputs.agent) folders.push_back(inputs.agent->parent_path());
    std::string path;
    for (const auto& folder : folders) {
        path += process::lossy_utf8(folder.native());
        path += ':';
    }
    for (auto folder : kSystemFolders) {
        path += folder;
        path += ':';
    }
    // Drops the trailing colon. The system folders always make the string non-empty, so there is
    // always one to drop.
    path.pop_back();
    env["PATH"] = std::move(path);
    if (inputs.agent) env["CLAUDE_CLI_PATH"] = inputs.agent->string();
    if (inputs.agent_api_key) env["ANTHROPIC_API_KEY"] = *inputs.agent_api_key;

    command.env = table(env);
    return command;
}

Command connector_command(const Inputs& inputs) {
    Command command;
    command.program = parts::connector_binary(inputs.data_dir);
    command.argv = {command.program.string(), "tunnel", "--no-autoupdate", "run"};
    auto env = inputs.inherited;
    if (inputs.tunnel_token) env["TUNNEL_TOKEN"] = *inputs.tunnel_token;
    command.env = table(env);
    return command;
}

void run(std::string_view mode, std::optional<fs::path> data_dir) {
    const bool known = mode == "gate" || mode == "engine" || mode == "connector";
    if (!known) {
        std::cerr << "Unknown service: " << mode << '\n';
        finish(2);
    }

    const fs::path data = data_dir ? *data_dir : paths::data_dir();
    // The fallback folder in /tmp is shared by every user: never run from one that is not
    // this user's own and private.
    if (auto usable = paths::check_data_dir(data); !usable) {
        report_failure(usable.error(), mode == "gate" ? "The gate stopped" : "Couldn't start " + std::string(mode));
        finish(1);
    }

    if (mode == "gate") {
        const Status ended = gate::run(data);
        if (!ended) {
            report_failure(ended.error(), "The gate stopped");
            finish(1);
        }
        finish(0);
    }

    const Inputs inputs = gather(data);
    // Any known mode other than gate and engine is the connector here.
    const Command command = mode == "engine" ? engine_command(inputs) : connector_command(inputs);
    std::cout.flush();
    // Output still buffered at exec would be lost with the replaced process image, so every stream
    // is flushed first.
    std::fflush(nullptr);
    // exec only returns on failure, so reaching the next line means the program never started.
    const Error failed = process::exec(command.program, command.argv, command.env);
    report_failure(failed, "Couldn't start " + std::string(mode));
    finish(1);
}

}  // namespace corvane::runner
