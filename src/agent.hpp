// The coding agent that the engine drives: the command-line program `claude`, which is
// not shipped with Corvane. It is found in the places its vendor's installer uses, and
// installed with that installer when it is missing.
#pragma once

#include "error.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

namespace agent {

namespace fs = std::filesystem;

// The vendor's install script for Linux.
inline constexpr std::string_view kInstallScriptUrl = "https://claude.ai/install.sh";

// How the vendor's API keys begin; the diagnostics hide every run that starts with it.
inline constexpr std::string_view kApiKeyPrefix = "sk-";

// The first of <home>/.local/bin/claude, /opt/homebrew/bin/claude and
// /usr/local/bin/claude that exists (links followed, any kind of file). An empty home
// makes the first one relative to the working folder. PATH is not searched.
std::optional<fs::path> locate(const fs::path& home);

// Runs the vendor's install script, then locates the agent for the current user's home
// folder. Blocks until the installer ends; it has no time limit of its own.
Result<fs::path> install();

// How long the agent may take to answer the one-word question.
inline constexpr std::chrono::seconds kAnswerLimit{90};

// How the agent's reply is searched for "OK".
enum class OkRule {
    exact,     // as written: the terminal's setup
    any_case,  // in the reply upper-cased by the full Unicode rules: the desktop's agent step
};

// Whether the reply holds "OK" by the rule.
bool says_ok(std::string_view reply, OkRule rule);

// Asks the agent at `program` to reply with a single word, with ANTHROPIC_API_KEY set to
// `api_key` when there is one. Success when it exits with status 0 and its reply holds
// "OK" as written; TimedOut past kAnswerLimit (the agent is killed with everything it
// started); otherwise the first line of what it said.
Status test(const fs::path& program, const std::optional<std::string>& api_key);

// test() with another time limit and rule: the desktop's, and the tests of the limit.
Status test_within(const fs::path& program, const std::optional<std::string>& api_key, std::chrono::milliseconds limit,
                   OkRule rule = OkRule::exact);

// The verdict on an agent run that ended by itself: its exit status and both outputs.
Status judge_answer(int exit_code, std::string_view out, std::string_view err, OkRule rule = OkRule::exact);

// The failures that have a sentence of their own: no answer within kAnswerLimit, and an
// installation that went wrong in the way `detail` says.
Error timed_out();
Error install_failed(std::string_view detail);

// The last line of an installer's error output that is not blank, trimmed; the generic
// sentence when there is none.
std::string last_error_line(std::string_view error_output);

}  // namespace agent
}  // namespace corvane
