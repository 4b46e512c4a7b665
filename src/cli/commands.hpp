// The terminal verbs besides setup: status, pair, doctor and remove.
#pragma once

#include "checks.hpp"
#include "cli/context.hpp"
#include "cli/prompts.hpp"
#include "gate_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::cli::commands {

// The address, the three services and what the running gate says about itself and the
// phones, on standard output. Success when phones can reach the computer.
boost::asio::awaitable<Outcome> status(CliContext& context);

// How letting a phone in ended: its name when allowed, nothing when declined, or the
// sentence that stopped it.
struct PairOutcome {
    enum class Kind { allowed, declined, failed };
    Kind kind = Kind::failed;
    std::string text;  // the phone's name, or the sentence
};

// Asks the gate for a code, shows it as a QR code and as text, waits for a phone's
// request and asks the person whether it may in.
boost::asio::awaitable<PairOutcome> pair_phone(const GateClient& client, std::string_view hostname, Ui& ui);

// pair_phone for this computer; records the "phone" step when a phone was let in.
boost::asio::awaitable<Outcome> pair(CliContext& context, Ui& ui);

// Explains what goes, asks, and on yes takes Corvane off this computer, the command link
// into the data folder included. Failure when the person declines.
boost::asio::awaitable<Outcome> remove(CliContext& context, Ui& ui);

// Where the command lies in the home folder: ~/.local/bin/corvane, which is on PATH from
// the first login at which ~/.local/bin exists (Debian's ~/.profile adds it then).
std::filesystem::path command_link(const std::filesystem::path& home);

// Whether ~/.local/bin/corvane's link target is the data folder's copy of the program,
// compared component by component (so a doubled or trailing slash still matches).
bool links_to_data_copy(const std::filesystem::path& target, const std::filesystem::path& data_dir);

// Makes ~/.local/bin/corvane a link to the data folder's copy of the program, and the
// folder when it is missing. Anything already there stays as it is: the link itself, or
// the person's own program or link. Silent: the setup's lines stay what they were, and
// without the link the program still runs by its path.
void make_command_link(const std::filesystem::path& home, const std::filesystem::path& data_dir);

// Every check of this computer, in the doctor's order.
std::vector<Check> diagnose(CliContext& context);

struct CheckLines {
    std::vector<std::string> lines;
    bool passed = true;  // every row ok, or optional
};
CheckLines check_lines(const std::vector<Check>& rows);

// The failed rows that the doctor repairs itself, in order.
std::vector<std::string> fixable_ids(const std::vector<Check>& rows);

// Restarts one service unit: "Restarted the <name>", or why it couldn't.
std::pair<bool, std::string> restart_unit(std::string_view label, std::string_view name);

// Shows every check; offers the repairs it knows and checks again after them. Success
// when every row passes.
boost::asio::awaitable<Outcome> doctor(CliContext& context, Ui& ui);

// Unix seconds now; 0 when the clock reads earlier than 1970.
std::int64_t unix_now();

}  // namespace corvane::cli::commands
