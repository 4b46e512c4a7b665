// The terminal setup: its steps, their order and the helpers that every step uses.
#pragma once

#include "agent.hpp"
#include "cli/context.hpp"
#include "cli/prompts.hpp"
#include "error.hpp"
#include "ids.hpp"
#include "platform.hpp"
#include "secrets.hpp"
#include "services.hpp"
#include "setup_record.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli::setup {

struct Step {
    std::string_view id;
    int number;
    std::string_view title;
};

inline constexpr std::array<Step, 8> kSteps{{
    {ids::step::kSignIn, 1, "Sign in"},
    {ids::step::kCheck, 2, "Check this computer"},
    {ids::step::kInstall, 3, "Install"},
    {ids::step::kAgent, 4, "Coding agent"},
    {ids::step::kProjects, 5, "Projects folder"},
    {ids::step::kAddress, 6, "Your address"},
    {ids::step::kAwake, 7, "Stay reachable"},
    {ids::step::kPhone, 8, "Connect your phone"},
}};

inline constexpr std::string_view kNeedsTerminal =
    "Corvane setup needs a terminal to ask its questions. Run corvane setup in a terminal.";
inline constexpr std::string_view kAlreadySetUp =
    "This computer is set up. corvane status shows how it's doing, and corvane pair adds another phone.";
inline constexpr std::string_view kAllSet =
    "All set. Open the Corvane app on your phone to work on this computer's projects.";
inline constexpr std::string_view kReadyButPhone = "Everything else is ready. Run corvane pair when your phone is.";
inline constexpr std::string_view kUpdatingParts = "Updating Corvane's parts to the tested versions…";

// Asks the coding agent at the path a one-word question, with the API key when there is
// one.
using AgentTest =
    std::function<Status(const std::filesystem::path& program, const std::optional<std::string>& api_key)>;

// What every step receives besides State and the terminal dialogue.
struct StepContext {
    std::filesystem::path home;  // empty when there is none
    std::string name;            // the computer's name
    platform::AccountClient& account;
    services::ServiceManager& services;
    SecretStore& secrets;
    std::filesystem::path data;
    AgentTest agent_test;  // must be set: the agent step runs it
};

// The whole terminal setup: brings outdated parts up to date, then runs every step that
// is not done, in order, until one fails. Success when the run ends with one of its
// closing texts.
boost::asio::awaitable<Outcome> run(CliContext& context, Ui& ui, AgentTest agent_test);

// Runs the one step with this id; nothing, or the sentence of its failure.
boost::asio::awaitable<Status> run_steps(std::string_view id, const StepContext& context, State& state, Ui& ui);

// The first step of the table that is not done, or nothing when all are.
std::optional<Step> next_step(const std::vector<std::string>& steps_done);

// "Step 3 of 8 · Install".
std::string step_line(const Step& step);

// Adds the id at the end unless the list already holds it.
void push_unique(std::vector<std::string>& steps_done, std::string_view id);

// Records the sign-in; after a sign-out the address is made again, so it is forgotten.
void mark_signed_in(State& state, bool forget_address);

enum class Question { visible, hidden };

// The answer without white space at either end, or the sentence for a missing terminal.
Result<std::string> ask(Ui& ui, Question which, std::string_view text);

// Saves state.json in the data folder, or answers the sentence that says it couldn't.
Status save_progress(const State& state, const std::filesystem::path& data_dir);

// A progress message as the setup shows it: indented by two spaces.
std::string progress_line(std::string_view message);

// ---- projects ----

// "2. /home/ana/code (7 projects)".
std::string candidate_line(std::size_t number, const std::filesystem::path& folder, std::size_t repos);

// The folder that an answer to "Number or folder [1]:" names: empty for the first
// candidate, a number from 1 for that candidate, else a path, "~/" meaning the home folder.
std::filesystem::path chosen_folder(std::string_view answer, const std::vector<std::filesystem::path>& candidates,
                                    const std::filesystem::path& home);

std::string projects_done_line(std::size_t repos, const std::filesystem::path& folder);

// ---- awake ----

// Whether `loginctl show-user <name> --property=Linger` says lingering is on.
bool linger_is_on(std::string_view output);

// The sentence for services still not running: names out of "engine", "helper", "connector".
std::string not_running_sentence(const std::vector<std::string_view>& names);

std::string sudo_failed_to_start(std::string_view system_text, std::string_view user);
std::string linger_refused(std::string_view user);

}  // namespace corvane::cli::setup
