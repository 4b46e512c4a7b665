/*
 * Runs the setup verb as a series of steps in kSteps order. A step counts as done when its id is
 * in the saved state's steps_done, and done() writes the state file right after recording it, so a
 * setup that stops resumes at the first unfinished step next time. run loads the state, reopens
 * sign-in when the gate settings say signed out, and brings installed parts up to date. It then
 * loops: next_step picks the step, run_steps dispatches it, and the first failure ends the verb.
 * The steps share one StepContext built in run and the mutable State.
 */
#include "cli/setup_steps.hpp"

#include "address_setup.hpp"
#include "checks.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "engine.hpp"
#include "gate_client.hpp"
#include "gate_settings.hpp"
#include "parts.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "projects.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>

// Handed to posix_spawnp so the programs run on the terminal get this process's environment.
extern char** environ;

namespace corvane::cli::setup {

namespace fs = std::filesystem;

// Answers the first step, in kSteps order, whose id is missing from steps_done. The order of
// steps_done and any extra ids in it do not matter; the answer is nothing once every step is
// there.
std::optional<Step> next_step(const std::vector<std::string>& steps_done) {
    for (const Step& step : kSteps) {
        if (std::find(steps_done.begin(), steps_done.end(), step.id) == steps_done.end()) return step;
    }
    return std::nullopt;
}

std::string step_line(const Step& step) {
    // For example, step number 3 with eight steps in kSteps gives "Step 3 of 8 · " followed by the
    // title.
    std::string line = "Step " + std::to_string(step.number) + " of " + std::to_string(kSteps.size());
    line += kDot;
    line += step.title;
    return line;
}

void push_unique(std::vector<std::string>& steps_done, std::string_view id) {
    // Adds the id only when absent, so a step finished twice still appears once in the saved list.
    if (std::find(steps_done.begin(), steps_done.end(), id) == steps_done.end()) steps_done.emplace_back(id);
}

void mark_signed_in(State& state, bool forget_address) {
    push_unique(state.steps_done, ids::step::kSignIn);
    // After a sign-in that followed a sign-out, the address step is dropped as well, so setup
    // comes back to it.
    if (forget_address) std::erase(state.steps_done, ids::step::kAddress);
}

Result<std::string> ask(Ui& ui, Question which, std::string_view text) {
    // A missing answer (no terminal, input that ended at once, or text that is not UTF-8) becomes
    // the kNeedsTerminal failure. A typed empty line stays the empty text, and any answer is
    // trimmed of white space at both ends.
    const auto answer = which == Question::hidden ? ui.prompt_hidden(text) : ui.prompt(text);
    if (!answer) return fail(std::string(kNeedsTerminal));
    return std::string(trim_white(*answer));
}

Status save_progress(const State& state, const fs::path& data_dir) {
    // The state goes to the state file inside data_dir. A failed write becomes a failure of the
    // step that asked, with the system's text after the prefix.
    if (auto saved = State::save(state, data_dir / paths::kStateFile); !saved) {
        return fail("Couldn't save Corvane's progress: " + saved.error().text());
    }
    return {};
}

std::string progress_line(std::string_view message) { return "  " + std::string(message); }

// ---- projects ----

std::string candidate_line(std::size_t number, const fs::path& folder, std::size_t repos) {
    // The folder name comes from the disk, so it passes through printable. For example, folder
    // /home/a/code with 5 repositories as number 2 gives "2. /home/a/code (5 projects)".
    return std::to_string(number) + ". " + printable(folder.string()) + " (" + std::to_string(repos) + " projects)";
}

namespace {

// A whole number written in decimal digits, optionally after a "+"; nothing for anything
// else, a number too large to hold included.
std::optional<std::size_t> whole_number(std::string_view text) {
    // A single leading plus sign is dropped first. A lone "+" then leaves nothing and is refused,
    // as is any sign, space or other character among the digits.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::size_t>(c - '0');
        // Refuses before multiplying: value * 10 + digit fits only while value is at most (max -
        // digit) / 10, so a number one past the maximum is refused instead of wrapping.
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

fs::path chosen_folder(std::string_view answer, const std::vector<fs::path>& candidates, const fs::path& home) {
    // An empty answer takes the default shown as [1], the first candidate. With no candidates it
    // gives the empty path, which the caller's directory check then rejects.
    if (answer.empty()) return candidates.empty() ? fs::path() : candidates.front();
    // Numbers count from 1. With three candidates "2" picks candidates[1], while "0" or "4" falls
    // through and is taken as a folder named 0 or 4.
    if (const auto n = whole_number(answer); n && *n >= 1 && *n <= candidates.size()) return candidates[*n - 1];
    // Only a leading "~/" is expanded against home; a bare "~" stays as typed and becomes a
    // relative path.
    fs::path typed = answer.starts_with("~/") ? home / fs::path(answer.substr(2)) : fs::path(answer);
    // The engine runs from another folder: a relative answer means the folder here.
    std::error_code ec;
    if (typed.is_relative()) {
        // If the absolute path cannot be formed, the relative one is kept as it is.
        if (auto absolute = fs::absolute(typed, ec); !ec) typed = std::move(absolute);
    }
    return typed;
}

std::string projects_done_line(std::size_t repos, const fs::path& folder) {
    return marked(
        true, "Your phone will see the " + std::to_string(repos) + " projects in " + printable(folder.string()) + ".");
}

// ---- awake ----

bool linger_is_on(std::string_view output) {
    // Looks at each line of loginctl's output, and the first line starting with Linger= decides.
    // It is compared after trimming white space, so a trailing carriage return still reads as yes.
    // No such line means off.
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        if (line.starts_with("Linger=")) return trim_white(line) == "Linger=yes";
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return false;
}

std::string not_running_sentence(const std::vector<std::string_view>& names) {
    // Names are joined with " and ", so {"engine", "helper"} gives "The engine and helper" before
    // the rest of the sentence.
    std::string joined;
    for (const auto name : names) {
        if (!joined.empty()) joined += " and ";
        joined += name;
    }
    return "The " + joined + " isn't running. Run corvane doctor to fix it.";
}

std::string sudo_failed_to_start(std::string_view system_text, std::string_view user) {
    return "Couldn't run sudo: " + std::string(system_text) + ". Ask an administrator to run `loginctl enable-linger " +
           std::string(user) + "`.";
}

std::string linger_refused(std::string_view user) {
    return "Couldn't turn on lingering. Run `sudo loginctl enable-linger " + std::string(user) +
           "` yourself, then `corvane setup` again.";
}

// ---- the steps ----

namespace {

using boost::asio::awaitable;

Status done(std::string_view id, State& state, const fs::path& data) {
    // The id is recorded in memory and saved at once. When the save fails, the step reports
    // failure, so run stops even though the step's work is finished.
    push_unique(state.steps_done, id);
    return save_progress(state, data);
}

awaitable<void> pause(std::chrono::milliseconds duration) {
    // The timer waits on the coroutine's own executor, so the pause suspends the coroutine rather
    // than blocking the thread that drives the runtime.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

Status sign_in(const StepContext& context, State& state, Ui& ui) {
    // Signing in adds this computer to the account; a sign-in this computer can't keep
    // would stay there with nothing here able to remove it.
    TRY(paths::writable_data_dir(context.data));
    ui.say("Sign in with the email you use for Corvane.");
    std::string email;
    // Asks again until the answer contains an @, the only check made. A missing answer ends the
    // step through TRY.
    for (;;) {
        auto answer = TRY(ask(ui, Question::visible, "Email:"));
        if (answer.find('@') != std::string::npos) {
            email = std::move(answer);
            break;
        }
        ui.say("That doesn't look like an email address.");
    }
    // A failed send or verification ends the step through TRY before the folder is made or the
    // token stored.
    TRY(context.account.send_code(email));
    ui.say("We sent a 6-digit code to " + printable(email) + ".");
    auto code = TRY(ask(ui, Question::visible, "Code:"));
    auto signed_in = TRY(context.account.verify(email, code, context.name));
    // The first step is the one that makes Corvane's folder.
    TRY(paths::make_data_dir(context.data));
    // The token is stored before the state is saved, and the step counts as recorded only once
    // both succeed.
    TRY(context.secrets.set("platform-token", signed_in.token));
    // Read before mark_signed_in, which uses it to drop the address step; the same value decides
    // whether the gate is told below.
    const bool was_signed_out = gate_settings::signed_out(context.data);
    state.email = signed_in.user.email;
    state.handle = signed_in.user.handle;
    state.device_id = signed_in.device_id;
    mark_signed_in(state, was_signed_out);
    TRY(save_progress(state, context.data));
    if (was_signed_out) {
        if (const auto client = gate_client::new_client(state.gate_port, context.secrets)) {
            // The gate learns it again from the next heartbeat if this does not reach it.
            (void)gate_client::set_flag(*client, control_api::kSignedOutFlag, false);
        }
    }
    ui.say(marked(true, "Signed in as " + printable(signed_in.user.email) + "."));
    return {};
}

Status check(const StepContext& context, State& state, Ui& ui) {
    // Whether the account service answers at its base address is passed into the system checks.
    const bool online = checks::service_up(platform::client_from_env().base());
    bool all_ok = true;
    // Every row is printed even after one fails, so all problems show in one run; all_ok only
    // remembers whether any failed.
    for (const auto& row : checks::system_checks(online)) {
        ui.say(check_row_line(row.ok, row.label, row.detail));
        all_ok = all_ok && row.ok;
    }
    // The step is not recorded, so the next corvane setup runs the checks again.
    if (!all_ok) return fail("Fix the lines marked ✗, then run corvane setup again.");
    return done(ids::step::kCheck, state, context.data);
}

parts::Progress install_progress(Ui& ui) {
    // The callback holds ui by reference, so it must not be called once the Ui is gone. Each
    // progress message is printed indented.
    return [&ui](const parts::InstallProgress& step) { ui.say(progress_line(step.message)); };
}

Status install(const StepContext& context, State& state, Ui& ui) {
    ui.say("Corvane brings its own copy of everything it needs, in " + printable(context.data.string()) +
           ". This takes a few minutes.");
    // A failed install ends the step unrecorded, so setup installs again next time.
    TRY(parts::install(context.data, parts::manifest(), install_progress(ui)));
    ui.say(marked(true, "Installed."));
    return done(ids::step::kInstall, state, context.data);
}

Status address(const StepContext& context, State& state, Ui& ui) {
    std::error_code ec;
    // The running program's own file, read through the Linux /proc link, is what gets copied into
    // the data folder.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(os_error_text(ec.value()));
    if (auto copied = address_setup::install_cli(context.data, self); !copied) {
        return fail("Couldn't put the corvane command in place: " + copied.error().text());
    }
    // Every hint the program prints says "corvane doctor", "corvane pair": from here on that
    // is a command, the same copy the services run.
    commands::make_command_link(context.home, context.data);
    // Probing every 3 seconds with a 120-second limit allows about 40 probes while the address
    // comes up.
    const SetupContext setup_context{
        .program = address_setup::cli_copy(context.data),
        .app = std::nullopt,
        .probe_interval = std::chrono::seconds(3),
        .probe_limit = std::chrono::seconds(120),
        .account = context.account,
        .engines = engine::connect,
        .services = context.services,
        .secrets = context.secrets,
        .data = context.data,
    };
    ui.say("Getting this computer its own address. This takes about a minute.");
    const auto say_stage = [&ui](std::string_view stage) { ui.say(progress_line(stage)); };
    const std::string made = TRY(address_setup::create_address(setup_context, state, context.name, say_stage));
    ui.say(marked(true, "Your address: " + printable(made)));
    return {};
}

Status agent_step(const StepContext& context, State& state, Ui& ui) {
    // An agent found under home is used as it is. Only when none is found is it installed, and a
    // failed install ends the step.
    std::optional<fs::path> program = agent::locate(context.home);
    if (!program) {
        ui.say("Installing the coding agent…");
        program = TRY(agent::install());
    }
    ui.say(
        "If the coding agent is already signed in on this computer, press Enter to test it. Otherwise paste your "
        "API key.");
    // Three tries. Each one asks for a key with hidden typing, stores any non-empty answer, then
    // tests with whatever key is saved now, or with none. An empty answer keeps the earlier key.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Checked on every try, so once a key has been typed the next prompt offers to keep it.
        const bool saved = context.secrets.get("agent-api-key").has_value();
        const auto answer =
            TRY(ask(ui, Question::hidden, saved ? "API key (Enter keeps the saved one):" : "API key (Enter to skip):"));
        if (!answer.empty()) {
            TRY(context.secrets.set("agent-api-key", answer));
        }
        ui.say("Asking the coding agent a one-word question…");
        const auto tested = context.agent_test(*program, context.secrets.get("agent-api-key"));
        if (tested) {
            ui.say(marked(true, "The coding agent answered."));
            return done(ids::step::kAgent, state, context.data);
        }
        // The test's failure text is shown and the loop asks again; only after the third failure
        // does the step fail.
        ui.say(marked(false, tested.error().text()));
    }
    return fail(
        "The coding agent didn't answer. Sign it in once in this terminal or check the API key, then run "
        "corvane setup again.");
}

awaitable<Status> projects_step(const StepContext& context, State& state, Ui& ui) {
    std::vector<Folder> found;
    // Collects every candidate folder under home. Sorting by repository count happens only with
    // two or more, and this order fixes the numbers shown.
    projects::Scan scan{context.home};
    while (auto next = projects::next_candidate(scan)) found.push_back(std::move(*next));
    if (found.size() >= 2) projects::sort_by_repos(found);

    ui.say("Which folder holds your projects? Your phone sees the projects inside it.");
    std::vector<fs::path> candidates;
    for (std::size_t i = 0; i < found.size(); ++i) {
        ui.say(candidate_line(i + 1, found[i].path, found[i].repos));
        candidates.emplace_back(found[i].path);
    }
    fs::path folder;
    for (;;) {
        // With no candidates there is no default. An empty answer then yields the empty path,
        // which fails the directory check and asks again.
        auto answer = ask(ui, Question::visible, candidates.empty() ? "Folder:" : "Number or folder [1]:");
        CO_TRY(answer);
        folder = chosen_folder(*answer, candidates, context.home);
        std::error_code ec;
        // Errors while checking count as not a directory, so the question repeats instead of
        // failing.
        if (fs::is_directory(folder, ec)) break;
        ui.say("That folder doesn't exist. Type its full path.");
    }
    const auto repos = projects::count_repos(folder);
    state.projects_dir = folder;
    // The folder is saved and the step recorded before the restart, so a failed restart still
    // leaves the choice kept and the step done.
    if (auto saved = done(ids::step::kProjects, state, context.data); !saved) co_return saved;
    if (std::find(state.steps_done.begin(), state.steps_done.end(), ids::step::kAddress) != state.steps_done.end()) {
        // The engine serves the folder it was started with.
        if (auto restarted = context.services.restart(services::unit_labels().engine); !restarted) {
            co_return restarted;
        }
    }
    ui.say(projects_done_line(repos, folder));
    co_return Status{};
}

// Runs a program on this terminal (standard input from /dev/null when asked), so that it
// can talk to the person; answers its exit status, or the system's error text.
Result<int> run_on_terminal(const std::vector<std::string>& argv, bool null_input) {
    // Standard output and error are inherited, so the program writes to this terminal.
    // posix_spawnp searches PATH for argv[0] and answers an error number rather than setting
    // errno.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With null_input, standard input is /dev/null, so a program that would wait for typing finds
    // its input ended instead.
    if (null_input) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(os_error_text(rc));
    int status = 0;
    // Waits for the child, retrying when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(os_error_text(errno));
    }
    // A child ended by a signal reports 128 plus the signal number, as shells do: SIGINT, 2, gives
    // 130.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string user_name() {
    // USER is used only when set and valid UTF-8. Otherwise id -un is asked, and the empty text
    // comes back if that fails too.
    if (const char* user = std::getenv("USER"); user != nullptr) {
        const std::string_view name(user);
        if (json_util::is_valid_utf8(name)) return std::string(name);
    }
    auto id = process::run({"id", "-un"}, {});
    if (!id) return {};
    return std::string(process::trim(process::lossy_utf8(id->out)));
}

awaitable<Status> awake(const StepContext& context, State& state, Ui& ui) {
    const std::string user = user_name();
    const auto shown = process::run({"loginctl", "show-user", user, "--property=Linger"}, {});
    // Any failure to run loginctl counts as lingering off, which leads to turning it on below.
    const bool lingering = shown.has_value() && linger_is_on(process::lossy_utf8(shown->out));
    if (!lingering) {
        ui.say(
            "Corvane needs your password once, so it keeps running after you log out and starts when this "
            "computer boots.");
        // The first try runs without a password prompt and with no input. A failure to start or a
        // non-zero status falls back to sudo, which keeps the terminal's input so it can ask for
        // the password.
        const auto direct = run_on_terminal({"loginctl", "--no-ask-password", "enable-linger", user}, true);
        if (!direct || *direct != 0) {
            const auto with_sudo = run_on_terminal({"sudo", "loginctl", "enable-linger", user}, false);
            // A sudo that could not start and one that ran and refused get different messages.
            if (!with_sudo) co_return fail(sudo_failed_to_start(with_sudo.error().text(), user));
            if (*with_sudo != 0) co_return fail(linger_refused(user));
        }
    }

    const auto labels = services::unit_labels();
    const auto all_running = [&] {
        return context.services.is_active(labels.engine) && context.services.is_active(labels.gate) &&
               context.services.is_active(labels.connector);
    };
    // Up to 20 looks 500 ms apart, so at most about 10 seconds, ending early once all three
    // services are active at the same look.
    for (int look = 0; look < 20 && !all_running(); ++look) co_await pause(std::chrono::milliseconds(500));
    // Each service is checked once more to build the message, and the gate service is called the
    // helper there.
    std::vector<std::string_view> stopped;
    if (!context.services.is_active(labels.engine)) stopped.push_back("engine");
    if (!context.services.is_active(labels.gate)) stopped.push_back("helper");
    if (!context.services.is_active(labels.connector)) stopped.push_back("connector");
    if (!stopped.empty()) co_return fail(not_running_sentence(stopped));
    ui.say(marked(true, "Corvane keeps running after you log out."));
    co_return done(ids::step::kAwake, state, context.data);
}

awaitable<Status> phone(const StepContext& context, State& state, Ui& ui) {
    // An address is required, and an empty hostname counts as none.
    if (!state.hostname || state.hostname->empty()) co_return fail("This computer has no address yet.");
    const auto client = gate_client::new_client(state.gate_port, context.secrets);
    if (!client) co_return fail("The helper isn't set up yet. Run corvane doctor.");
    const auto paired = co_await commands::pair_phone(*client, *state.hostname, ui);
    switch (paired.kind) {
        case commands::PairOutcome::Kind::failed: co_return fail(paired.text);
        // A declined pairing is not a failure: the step answers success without being recorded,
        // and run then ends with kReadyButPhone.
        case commands::PairOutcome::Kind::declined: co_return Status{};
        case commands::PairOutcome::Kind::allowed: break;
    }
    co_return done(ids::step::kPhone, state, context.data);
}

bool has_step(const State& state, std::string_view id) {
    return std::find(state.steps_done.begin(), state.steps_done.end(), id) != state.steps_done.end();
}

}  // namespace

// Dispatches on the step id, awaiting the steps that are coroutines. An id that matches no step
// here fails with its name.
awaitable<Status> run_steps(std::string_view id, const StepContext& context, State& state, Ui& ui) {
    if (id == ids::step::kSignIn) co_return sign_in(context, state, ui);
    if (id == ids::step::kCheck) co_return check(context, state, ui);
    if (id == ids::step::kInstall) co_return install(context, state, ui);
    if (id == ids::step::kAgent) co_return agent_step(context, state, ui);
    if (id == ids::step::kProjects) co_return co_await projects_step(context, state, ui);
    if (id == ids::step::kAddress) co_return address(context, state, ui);
    if (id == ids::step::kAwake) co_return co_await awake(context, state, ui);
    if (id == ids::step::kPhone) co_return co_await phone(context, state, ui);
    co_return fail("Unknown step: " + std::string(id));
}

awaitable<Outcome> run(CliContext& cli, Ui& ui, AgentTest agent_test) {
    State state = State::load(cli.data / paths::kStateFile);
    // home falls back to the empty path when it cannot be found.
    const StepContext context{
        .home = paths::home_dir().value_or(fs::path()),
        .name = address_setup::computer_name(),
        .account = *cli.account,
        .services = *cli.services,
        .secrets = *cli.secrets,
        .data = cli.data,
        .agent_test = std::move(agent_test),
    };
    // A signed-out gate setting reopens the sign-in step even in a finished setup, so the loop
    // below runs it.
    if (gate_settings::signed_out(cli.data)) std::erase(state.steps_done, ids::step::kSignIn);

    // Only an installation already made is brought up to date. The parts are installed again and
    // the engine, gate and connector units are restarted in that order so they run the new parts;
    // any failure ends setup as a failure.
    if (has_step(state, ids::step::kInstall)) {
        const auto manifest = parts::manifest();
        if (!parts::outdated(parts::installed_versions(cli.data), manifest).empty()) {
            ui.say(kUpdatingParts);
            if (auto installed = parts::install(cli.data, manifest, install_progress(ui)); !installed) {
                ui.say(marked(false, installed.error().text()));
                co_return Outcome::failure;
            }
            const auto labels = services::unit_labels();
            for (const auto& label : {labels.engine, labels.gate, labels.connector}) {
                if (auto restarted = services::systemctl({"restart", label + ".service"}); !restarted) {
                    ui.say(marked(false, restarted.error().text()));
                    co_return Outcome::failure;
                }
            }
        }
    }

    // With nothing left from the start, setup says it is already set up; kAllSet is kept for a
    // setup that finishes in this run.
    if (!next_step(state.steps_done)) {
        ui.say(kAlreadySetUp);
        co_return Outcome::success;
    }
    for (;;) {
        const auto step = next_step(state.steps_done);
        if (!step) {
            ui.say("");
            ui.say(kAllSet);
            co_return Outcome::success;
        }
        ui.say("");
        ui.say(step_line(*step));
        // The first failing step prints its text marked ✗ and ends setup, and its id stays out of
        // steps_done.
        if (auto ran = co_await run_steps(step->id, context, state, ui); !ran) {
            ui.say(marked(false, ran.error().text()));
            co_return Outcome::failure;
        }
        // A phone step that answered success without recording itself would be picked again
        // forever, so setup ends here as a success with kReadyButPhone.
        if (step->id == ids::step::kPhone && !has_step(state, ids::step::kPhone)) {
            ui.say("");
            ui.say(kReadyButPhone);
            co_return Outcome::success;
        }
    }
}

}  // namespace corvane::cli::setup
