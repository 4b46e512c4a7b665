/*
 * Dispatches the corvane command line. main reads the verb in args[1] and answers help and version
 * itself. It hands each terminal verb to run_verb, which builds the context and a TerminalUi, runs
 * the verb's coroutine to its end with block_on, and turns its outcome into the exit status.
 * Usage, help and version exit with 0, a context that cannot be built with 1, and an unknown word
 * with 2.
 */
#include "cli/program.hpp"

#include "agent.hpp"
#include "cli/commands.hpp"
#include "cli/context.hpp"
#include "cli/prompts.hpp"
#include "cli/runtime.hpp"
#include "cli/setup_steps.hpp"
#include "gate/runner.hpp"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

namespace corvane::cli {

// CORVANE_VERSION is a definition supplied by the build, not a value computed here.
std::string_view version() { return CORVANE_VERSION; }

std::string usage_text() {
    std::string text;
    text += "Corvane ";
    text += version();
    text += ": work on this computer from your phone.\n";
    text += "\n";
    text += "Usage:\n";
    text += "  corvane setup     Set up this computer, step by step\n";
    text += "  corvane pair      Show a QR code and let a phone in\n";
    text += "  corvane status    The address, the services and the phones\n";
    text += "  corvane doctor    Run every check again\n";
    text += "  corvane remove    Remove Corvane from this computer\n";
    return text;
}

namespace {

// Builds the verb's context, runs the verb to its end on a runtime of its own, drops the
// context and answers the exit status. The context and the terminal dialogue outlive the
// verb's task, which holds on to them.
template <class Verb>
int run_verb(Verb verb) {
    auto context = make_context();
    if (!context) {
        std::cerr << context.error().text() << '\n';
        return 1;
    }
    TerminalUi ui;
    return exit_status(block_on(verb(*context, ui)));
}

}  // namespace

int main(const std::vector<std::string>& args) {
    // With no verb at all the usage goes to standard output and the status is 0, the same as for
    // an explicit help.
    if (args.size() < 2) {
        std::cout << usage_text() << std::flush;
        return 0;
    }
    const std::string& word = args[1];
    if (word == "-h" || word == "--help" || word == "help") {
        std::cout << usage_text() << std::flush;
        return 0;
    }
    if (word == "-V" || word == "--version" || word == "version") {
        std::cout << "corvane " << version() << '\n' << std::flush;
        return 0;
    }
    if (word == "run") {
        runner::run(args.size() > 2 ? args[2] : std::string(),
                    args.size() > 3 ? std::optional<std::filesystem::path>(args[3]) : std::nullopt);
    }
    if (word == "status") {
        return run_verb([](CliContext& context, Ui&) { return commands::status(context); });
    }
    if (word == "pair") {
        return run_verb([](CliContext& context, Ui& ui) { return commands::pair(context, ui); });
    }
    if (word == "remove") {
        return run_verb([](CliContext& context, Ui& ui) { return commands::remove(context, ui); });
    }
    if (word == "doctor") {
        return run_verb([](CliContext& context, Ui& ui) { return commands::doctor(context, ui); });
    }
    if (word == "setup") {
        // Only setup takes the agent test as a parameter; its agent step calls it to see whether
        // the coding agent answers.
        return run_verb([](CliContext& context, Ui& ui) { return setup::run(context, ui, agent::test); });
    }
    // Anything not matched above, options included, gets the usage on standard error and exit
    // status 2.
    std::cerr << "Unknown command: " << word << "\n\n" << usage_text() << std::flush;
    return 2;
}

}  // namespace corvane::cli
