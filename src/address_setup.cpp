#include "address_setup.hpp"

#include "bytes.hpp"
#include "fsutil.hpp"
#include "ids.hpp"
#include "paths.hpp"
#include "process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;

void report(const address_setup::Progress& progress, std::string_view stage) {
    if (progress) progress(stage);
}

// Binds a listener on 127.0.0.1 at `port` (0: the system picks) and answers the port it
// got; the listener is closed again at once. The address may be reused as the services'
// own listeners reuse it, so a port that only lingers from a closed connection counts as
// free.
std::optional<std::uint16_t> try_listen(std::uint16_t port) {
    const bytes::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return std::nullopt;
    const int on = 1;
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    if (::listen(socket.get(), 1) != 0) return std::nullopt;
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    return ntohs(address.sin_port);
}

// Whether `path` begins with `prefix`, compared component by component.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
    auto it = path.begin();
    for (const auto& part : prefix) {
        if (it == path.end() || *it != part) return false;
        ++it;
    }
    return true;
}

// Installers on other systems run programs from places that do not last.
bool outside_applications(const fs::path& program) {
    return starts_with_components(program, "/Volumes") ||
           program.native().find("/AppTranslocation/") != std::string::npos;
}

// Two address creations at once (the window and a terminal) would pick the same ports and
// install the same units under each other. The mutex orders the runs of this process (a
// second flock from the same process would not wait for the first); the file lock orders
// the processes.
std::mutex& run_mutex() {
    static std::mutex mutex;
    return mutex;
}

struct RunLock {
    std::unique_lock<std::mutex> in_process;
    fsutil::FileLock across_processes;
};

Result<RunLock> lock_run(const fs::path& data_dir) {
    std::unique_lock in_process(run_mutex());
    if (!paths::folder_id(data_dir)) return fail(paths::no_data_dir(data_dir));
    auto file_lock = fsutil::FileLock::acquire(data_dir / "setup.lock");
    if (!file_lock) return fail("Couldn't prepare Corvane's folder: " + file_lock.error().text());
    return RunLock{std::move(in_process), std::move(*file_lock)};
}

// A run that waited for another one may hold a State copied before that run chose the
// ports: the ports saved since are kept, as every chosen port is.
void adopt_saved_ports(State& state, const fs::path& data_dir) {
    if (state.engine_port && state.gate_port) return;
    const State saved = State::load(data_dir / paths::kStateFile);
    if (!state.engine_port) state.engine_port = saved.engine_port;
    if (!state.gate_port) state.gate_port = saved.gate_port;
}

Result<std::string> run_sequence(const SetupContext& context, State& state, std::string_view name,
                                 const address_setup::Progress& progress) {
    const auto token = context.secrets.get("platform-token");
    if (!token) return fail(platform::signed_out());

    const std::uint16_t engine_port =
        state.engine_port ? *state.engine_port : address_setup::usable_port(address_setup::kEnginePort);
    state.engine_port = engine_port;
    TRY(address_setup::save_state(state, context.data));

    const auto labels = services::unit_labels();

    report(progress, ids::stage::kEngine);
    TRY(address_setup::service_spec(context, labels.engine, "engine"));
    const auto engine = context.engines(engine_port);
    if (!engine->wait_ready(std::chrono::seconds(60))) {
        return fail(address_setup::engine_not_started());
    }
    TRY(engine->ensure_account(context.secrets));

    report(progress, ids::stage::kGate);
    TRY(address_setup::ensure_control_key(context.secrets));

    std::uint16_t gate_port = 0;
    if (state.gate_port) {
        gate_port = *state.gate_port;
    } else if (auto free = address_setup::find_free_port(address_setup::kGatePorts, engine_port)) {
        gate_port = *free;
    } else if (auto assigned = try_listen(0)) {
        gate_port = *assigned;
    } else {
        return fail("Couldn't find a free port for the helper: " + os_error_text(errno));
    }
    state.gate_port = gate_port;
    TRY(address_setup::save_state(state, context.data));

    TRY(address_setup::service_spec(context, labels.gate, "gate"));

    report(progress, ids::stage::kRegister);
    const platform::Registration registration =
        TRY(context.account.register_computer(*token, address_setup::registration_body(name, gate_port)));
    TRY(context.secrets.set("tunnel-token", registration.tunnel_token));
    TRY(context.account.update_ports(*token, registration.id, gate_port, std::nullopt));
    state.computer_id = registration.id;
    state.hostname = registration.hostname;
    TRY(address_setup::save_state(state, context.data));

    report(progress, ids::stage::kConnector);
    TRY(address_setup::service_spec(context, labels.connector, "connector"));

    report(progress, ids::stage::kOutside);
    const auto deadline = std::chrono::steady_clock::now() + context.probe_limit;
    for (;;) {
        if (TRY(context.account.probe(*token, registration.id)).reachable) break;
        if (std::chrono::steady_clock::now() >= deadline) return fail(address_setup::not_reachable());
        std::this_thread::sleep_for(context.probe_interval);
    }

    if (context.app) {
        TRY(context.services.install_autostart(services::app_label(), *context.app));
    }

    state.add_step(std::string(ids::step::kAddress));
    TRY(address_setup::save_state(state, context.data));
    return registration.hostname;
}

// The copy of the corvane program while it is written, beside the one the services run.
constexpr std::string_view kStagedName = ".corvane.new";

}  // namespace

namespace address_setup {

Error engine_not_started() {
    return Error("The engine didn't start. Try again, or restart this computer if it keeps happening.");
}

Error not_reachable() {
    return Error("Your address was created but can't be reached yet. Check your internet connection and try again.");
}

Error not_in_applications() {
    return Error("Move Corvane to your Applications folder, open it from there, then try again.");
}

Result<std::string> create_address(const SetupContext& context, State& state, std::string_view name,
                                   const Progress& progress) {
    // Nothing is touched before this is known.
    if (outside_applications(context.program)) return fail(address_setup::not_in_applications());
    auto lock = TRY(lock_run(context.data));
    adopt_saved_ports(state, context.data);
    return run_sequence(context, state, name, progress);
}

Result<std::string> create_address(const SetupContext& context, std::mutex& record_lock, State& record,
                                   std::string_view name, const Progress& progress) {
    if (outside_applications(context.program)) return fail(address_setup::not_in_applications());
    // The whole run is one: a second one waits here and then starts from the State that
    // the first put back.
    auto lock = TRY(lock_run(context.data));

    State state;
    {
        const std::lock_guard guard(record_lock);
        state = record;
    }
    adopt_saved_ports(state, context.data);
    auto address = run_sequence(context, state, name, progress);
    {
        const std::lock_guard guard(record_lock);
        record = std::move(state);
    }
    return address;
}

fs::path cli_copy(const fs::path& data_dir) { return data_dir / "bin" / "corvane"; }

Result<bool> install_cli(const fs::path& data_dir, const fs::path& source) {
    const fs::path target = cli_copy(data_dir);
    if (source == target) return false;
    const std::string program = TRY(fsutil::read_file(source));
    if (auto current = fsutil::read_file(target); current && *current == program) return false;

    if (target.parent_path().empty()) return fail("The command has no folder.");
    // Its own folder only: a start of the desktop program after a removal finds no data
    // folder, and must not make one.
    if (!paths::folder_id(data_dir)) return fail(paths::no_data_dir(data_dir));
    TRY(fsutil::make_folder_in(target.parent_path()));
    // The services run this file: synced before the rename, so that a crash right after it
    // never leaves it empty, and nothing of it left beside the old copy when the disk is full.
    TRY(fsutil::write_atomic(target, program, {.mode = 0755, .exact_mode = true, .temp_name = kStagedName}));
    return true;
}

std::string computer_name(const fs::path& machine_info, const fs::path& hostname_file) {
    if (auto info = fsutil::read_file(machine_info)) {
        constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
        std::string_view rest = *info;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (!line.starts_with(kKey)) continue;
            std::string_view value = process::trim(line.substr(kKey.size()));
            while (!value.empty() && value.front() == '"') value.remove_prefix(1);
            while (!value.empty() && value.back() == '"') value.remove_suffix(1);
            if (!value.empty()) return std::string(value);
            break;
        }
    }
    if (auto hostname = fsutil::read_file(hostname_file)) {
        const std::string_view value = process::trim(*hostname);
        if (!value.empty()) return std::string(value);
    }
    return "My computer";
}

std::string computer_name() { return computer_name("/etc/machine-info", "/proc/sys/kernel/hostname"); }

std::uint16_t usable_port(std::uint16_t port) {
    if (auto bound = try_listen(port); bound && *bound == port) return port;
    if (auto assigned = try_listen(0)) return *assigned;
    return port;
}

std::optional<std::uint16_t> find_free_port(PortRange range, std::optional<std::uint16_t> skip) {
    for (unsigned port = range.first; port < range.end; ++port) {
        const auto candidate = static_cast<std::uint16_t>(port);
        if (skip && candidate == *skip) continue;
        if (usable_port(candidate) == candidate) return candidate;
    }
    return std::nullopt;
}

Status save_state(const State& state, const fs::path& data_dir) {
    TRY(State::save(state, data_dir / paths::kStateFile));
    return {};
}

Status service_spec(const SetupContext& context, std::string_view label, std::string_view name) {
    const fs::path logs = context.data / "logs";
    TRY(fsutil::make_folder_in(logs));

    services::ServiceUnit unit;
    unit.label = std::string(label);
    unit.name = std::string(name);
    unit.args = {process::lossy_utf8(context.program.native()), "run", std::string(name),
                 process::lossy_utf8(context.data.native())};
    unit.log_path = logs / (std::string(name) + ".log");
    TRY(context.services.install_unit(unit));
    return {};
}

platform::RegisterBody registration_body(std::string_view name, std::uint16_t app_port) {
    platform::RegisterBody body;
    body.name = std::string(name);
    body.os = "linux";
    body.arch = "x64";
    body.app_port = app_port;
    body.screen_port = std::nullopt;
    return body;
}

Status ensure_control_key(SecretStore& secrets) {
    if (secrets.get("control-key")) return {};
    const std::string key = bytes::random_hex(32);
    TRY(secrets.set("control-key", key));
    return {};
}

Result<fs::path> own_program() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(os_error_text(ec.value()));
    return self;
}

}  // namespace address_setup
}  // namespace corvane
