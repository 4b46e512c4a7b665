#include "cli/commands.hpp"

#include "address_setup.hpp"
#include "agent.hpp"
#include "cli/output.hpp"
#include "cli/qr.hpp"
#include "doctor.hpp"
#include "fsutil.hpp"
#include "gate_client.hpp"
#include "ids.hpp"
#include "parts.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "services.hpp"
#include "setup_record.hpp"
#include "uninstall.hpp"
#include "unix_time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <limits>
#include <thread>
#include <vector>

namespace corvane::cli::commands {

namespace {

std::optional<std::int64_t> as_seconds(std::optional<std::uint64_t> seconds) {
    if (!seconds) return std::nullopt;
    constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(*seconds > kMost ? kMost : *seconds);
}

GateReport report_of(const GateStatus& status) {
    GateReport report;
    report.paused = status.paused;
    report.signed_out = status.signed_out;
    for (const auto& phone : status.phones) report.phones.push_back({phone.name, as_seconds(phone.last_seen)});
    return report;
}

bool has_address(const State& state) { return state.hostname.has_value() && !state.hostname->empty(); }

// The path's parts without the empty and "." ones that extra slashes leave.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : path) {
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    return parts;
}

// Deletes ~/.local/bin/corvane when it links to the data folder's copy of the program;
// anything else there is the person's own and stays. Silent either way.
void remove_command_link(const std::filesystem::path& data_dir) {
    const std::filesystem::path link = command_link(paths::home_dir().value_or(std::filesystem::path()));
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec))) return;
    const auto target = std::filesystem::read_symlink(link, ec);
    if (ec || !links_to_data_copy(target, data_dir)) return;
    std::filesystem::remove(link, ec);
}

}  // namespace

std::filesystem::path command_link(const std::filesystem::path& home) { return home / ".local/bin/corvane"; }

bool links_to_data_copy(const std::filesystem::path& target, const std::filesystem::path& data_dir) {
    return components(target) == components(address_setup::cli_copy(data_dir));
}

void make_command_link(const std::filesystem::path& home, const std::filesystem::path& data_dir) {
    const std::filesystem::path target = address_setup::cli_copy(data_dir);
    // Without a home folder the link would land in the working folder; a relative target
    // would be read from ~/.local/bin, where it names something else.
    if (home.empty() || !target.is_absolute()) return;
    const std::filesystem::path link = command_link(home);
    std::error_code ec;
    // A link that leads nowhere is there too, and stays.
    if (std::filesystem::symlink_status(link, ec).type() != std::filesystem::file_type::not_found) return;
    std::filesystem::create_directories(link.parent_path(), ec);
    if (ec) return;
    std::filesystem::create_symlink(target, link, ec);
}

std::int64_t unix_now() { return static_cast<std::int64_t>(unix_seconds()); }

boost::asio::awaitable<Outcome> status(CliContext& context) {
    const State state = State::load(context.data / paths::kStateFile);

    // Whatever keeps the gate from answering, the lines below say so without its sentence.
    std::optional<GateReport> report;
    if (const auto client = gate_client::new_client(state.gate_port, *context.secrets)) {
        if (const auto answer = gate_client::status(*client)) report = report_of(*answer);
    }
    const std::int64_t now = unix_now();

    const std::optional<std::string> hostname = has_address(state) ? state.hostname : std::nullopt;
    ServiceStates running;
    if (hostname) {
        const auto labels = services::unit_labels();
        running.engine = context.services->is_active(labels.engine);
        running.connector = context.services->is_active(labels.connector);
        running.gate = context.services->is_active(labels.gate);
    }

    const StatusLines out = status_lines(hostname, running, report, now);
    for (const auto& line : out.lines) std::cout << line << '\n';
    std::cout << std::flush;
    co_return out.ok ? Outcome::success : Outcome::failure;
}

boost::asio::awaitable<PairOutcome> pair_phone(const GateClient& client, std::string_view hostname, Ui& ui) {
    using Kind = PairOutcome::Kind;
    const auto made = gate_client::request(client, "POST", control_api::kCodeRoute);
    if (!made) co_return PairOutcome{Kind::failed, made.error().text()};
    const PairingCode code = read_pairing_code(*made);

    const std::string site = platform::site_url(without_trailing_slashes(platform::client_from_env().base()));
    const std::string link = pairing_link(site, hostname, code.code);
    ui.say(kScanLine);
    ui.say("");
    ui.say(qr_text(link).value_or(""));
    ui.say("");
    ui.say(type_code_line(shown_code(code.code)));
    ui.say(waiting_line(minutes_left(code.expires_at, unix_now())));

    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    Pending request;
    for (;;) {
        const auto status = gate_client::status(client);
        if (!status) co_return PairOutcome{Kind::failed, status.error().text()};
        // The first request waiting, whichever code it came with.
        if (!status->pending.empty()) {
            request = status->pending.front();
            break;
        }
        if (unix_now() >= code.expires_at) co_return PairOutcome{Kind::failed, std::string(kCodeExpired)};
        // A code that no longer works brings no phone: wrong codes used it up, or a newer one
        // took its place. (A code a phone just used is gone too, its request about to show:
        // that is waited for. A gate that can't tell leaves the wait as it was.)
        if (const auto standing = gate_client::code_standing(client); standing && standing->code != code.code) {
            if (standing->used_up) co_return PairOutcome{Kind::failed, std::string(kCodeUsedUp)};
            if (standing->code) co_return PairOutcome{Kind::failed, std::string(kCodeReplaced)};
        }
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }

    const bool allow = ui.ask(allow_question(request.name));
    const auto sent = gate_client::decide_pairing(client, request.id, allow);
    if (!sent) co_return PairOutcome{Kind::failed, sent.error().text()};
    if (!allow) {
        ui.say(kNotAllowed);
        co_return PairOutcome{Kind::declined, {}};
    }
    ui.say(allowed_line(request.name));
    co_return PairOutcome{Kind::allowed, request.name};
}

boost::asio::awaitable<Outcome> pair(CliContext& context, Ui& ui) {
    const auto state_file = context.data / paths::kStateFile;
    State state = State::load(state_file);
    const auto client = gate_client::new_client(state.gate_port, *context.secrets);
    if (!has_address(state) || !client) {
        ui.say(kPairNoAddress);
        co_return Outcome::failure;
    }
    const PairOutcome outcome = co_await pair_phone(*client, *state.hostname, ui);
    switch (outcome.kind) {
        case PairOutcome::Kind::failed: ui.say(outcome.text); co_return Outcome::failure;
        case PairOutcome::Kind::declined: co_return Outcome::failure;
        case PairOutcome::Kind::allowed: break;
    }
    state.add_step(std::string(ids::step::kPhone));
    // The phone is in whether or not the step can be recorded.
    (void)State::save(state, state_file);
    co_return Outcome::success;
}

boost::asio::awaitable<Outcome> remove(CliContext& context, Ui& ui) {
    const State state = State::load(context.data / paths::kStateFile);
    ui.say(kRemoveExplanation);
    if (!ui.ask(kRemoveQuestion)) {
        ui.say(kNothingRemoved);
        co_return Outcome::failure;
    }
    const auto removal =
        uninstall::uninstall_all(*context.account, *context.services, *context.secrets, state, context.data);
    for (const auto& line : removal.lines) ui.say(line);
    remove_command_link(context.data);
    co_return Outcome::success;
}

// ---- doctor ----

namespace {

// How long a helper that runs may take to answer after its restart: it answers within a
// second on a quiet machine, so this is only for one that runs and never does.
constexpr auto kHelperAnswerLimit = std::chrono::seconds(60);

std::uintmax_t file_size_or_zero(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    return ec ? 0 : size;
}

// What the file gained past `from` (all of it when it shrank).
std::string read_from(const std::filesystem::path& file, std::uintmax_t from) {
    auto text = fsutil::read_file(file);
    if (!text) return {};
    return from <= text->size() ? text->substr(from) : *text;
}

// systemctl's restart only starts the helper's process: the helper is back once it answers
// with its key. A process that ended before (another program holds its port, a record it
// can't read) didn't start, whatever systemctl said, and what the helper wrote to its log
// meanwhile says why.
std::pair<bool, std::string> restart_helper(CliContext& context, const State& state, std::string_view label) {
    const std::filesystem::path log = context.data / "logs" / "gate.log";
    const std::uintmax_t logged = file_size_or_zero(log);
    auto restarted = restart_unit(label, "helper");
    if (!restarted.first) return restarted;
    const auto client = gate_client::new_client(state.gate_port, *context.secrets);
    const auto started = services::main_pid(label);
    const auto deadline = std::chrono::steady_clock::now() + kHelperAnswerLimit;
    for (;;) {
        if (client && gate_client::status(*client)) return restarted;
        // The restart's process is gone when the unit runs none or another one; when
        // systemctl can't tell, only the answer or the time limit ends the wait.
        const bool ended = started && (*started == 0 || [&] {
                               const auto now = services::main_pid(label);
                               return now && *now != *started;
                           }());
        if (ended) return {false, helper_not_started(read_from(log, logged), log.string())};
        if (std::chrono::steady_clock::now() >= deadline) return {false, std::string(kHelperSilent)};
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

std::pair<bool, std::string> repair(CliContext& context, std::string_view id) {
    const State state = State::load(context.data / paths::kStateFile);
    const auto labels = services::unit_labels();
    const auto how = ids::repair_of(id);
    switch (how.repair) {
        case ids::Repair::restart_engine: return restart_unit(labels.engine, "engine");
        case ids::Repair::restart_gate: return restart_helper(context, state, labels.gate);
        case ids::Repair::restart_connector:
            // Without an address there is nothing to restart: the address step makes one.
            if (!how.step.empty() && !state.computer_id) return {false, std::string(kNoAddressToFix)};
            return restart_unit(labels.connector, "connector");
        case ids::Repair::reinstall_parts: {
            // The installation's progress is not shown here.
            const auto has_address = [&] { return doctor::has_computer_id(state); };
            const auto reinstalled = doctor::reinstall_parts(
                context.data, [](const parts::InstallProgress&) {}, *context.services, has_address);
            if (!reinstalled) return {false, reinstalled.error().text()};
            return {true, "Installed the tested parts again"};
        }
        case ids::Repair::install_agent:
            if (auto installed = agent::install(); !installed) {
                return {false, installed.error().text()};  // the sentence names the agent already
            }
            return {true, "Installed the coding agent"};
        case ids::Repair::keep_awake_on: {
            const auto client = gate_client::new_client(state.gate_port, *context.secrets);
            if (!client) return {false, std::string(kHelperNotSetUpToFix)};
            if (auto set = gate_client::settings(*client, true); !set) {
                return {false, set.error().text()};
            }
            return {true, "Turned keep awake back on"};
        }
        case ids::Repair::none:
        case ids::Repair::sharing_settings:
        case ids::Repair::in_step: break;
    }
    return {false, std::string(kNothingToFix)};
}

}  // namespace

std::vector<Check> diagnose(CliContext& context) {
    const auto findings = doctor::look(State::load(context.data / paths::kStateFile), context.data, *context.secrets);
    return doctor::run(findings, *context.account, *context.services, *context.secrets);
}

CheckLines check_lines(const std::vector<Check>& rows) {
    CheckLines out;
    for (const auto& c : rows) {
        out.lines.push_back(doctor_line(c.id, c.label, c.ok, c.detail, c.optional));
        if (!c.ok && !c.optional) out.passed = false;
    }
    return out;
}

std::vector<std::string> fixable_ids(const std::vector<Check>& rows) {
    std::vector<std::string> ids;
    for (const auto& c : rows) {
        if (!c.ok && !c.optional && is_repairable(c.id)) ids.push_back(c.id);
    }
    return ids;
}

std::pair<bool, std::string> restart_unit(std::string_view label, std::string_view name) {
    if (auto restarted = services::systemctl({"restart", std::string(label) + ".service"}); !restarted) {
        return {false, restarted.error().text()};
    }
    return {true, restarted_text(name)};
}

boost::asio::awaitable<Outcome> doctor(CliContext& context, Ui& ui) {
    const auto rows = diagnose(context);
    const auto first = check_lines(rows);
    for (const auto& line : first.lines) ui.say(line);
    if (first.passed) {
        ui.say(kEverythingWorks);
        co_return Outcome::success;
    }
    const auto ids = fixable_ids(rows);
    if (ids.empty()) co_return Outcome::failure;
    if (!ui.ask(kFixQuestion)) co_return Outcome::failure;

    // A failed repair does not keep the others from running.
    for (const auto& id : ids) {
        const auto [ok, text] = repair(context, id);
        ui.say(marked(ok, text));
    }

    ui.say(kCheckingAgain);
    boost::asio::steady_timer settle(co_await boost::asio::this_coro::executor, std::chrono::seconds(3));
    co_await settle.async_wait(boost::asio::use_awaitable);
    const auto again = check_lines(diagnose(context));
    for (const auto& line : again.lines) ui.say(line);
    co_return again.passed ? Outcome::success : Outcome::failure;
}

}  // namespace corvane::cli::commands
