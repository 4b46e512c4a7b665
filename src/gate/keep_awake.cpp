/*
 * Keeps a `systemd-inhibit` child alive, blocking sleep and idle, while the computer is on mains
 * power, and kills it on battery or when told to stop. `set_enabled` starts or stops a detached
 * worker under the `KeepAwake` lock and shares a heap-held atomic stop flag with it. The
 * destructor sets that same flag. Each round the worker checks `on_mains_power`, then sleeps in
 * short steps so that a stop is noticed within one step. The inhibited command is `tail --pid` on
 * the gate's own process, so the block ends when the gate does.
 */
#include "gate/keep_awake.hpp"

#include "fsutil.hpp"
#include "process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <system_error>
#include <thread>

// Passed to `posix_spawnp` so that the child inherits the gate's environment.
extern char** environ;

namespace corvane::gate::keep_awake {
namespace {

namespace fs = std::filesystem;

// Callers compare the result to exact words such as "Mains" or "1"; an unreadable file gives
// nullopt, which matches none of them.
std::optional<std::string> read_trimmed(const fs::path& file) {
    auto text = fsutil::read_file(file);
    if (!text) return std::nullopt;
    return std::string(process::trim(*text));
}

// Starts the inhibitor with its standard streams on /dev/null; none when it cannot start.
std::optional<pid_t> start_child() {
    const auto args = inhibit_command(::getpid());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    // Descriptors 0, 1 and 2 all open /dev/null: stdin read-only, stdout and stderr write-only.
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // The gate ignores SIGPIPE; its children start with the default dispositions.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::nullopt;
    }
    // SETSIGDEF puts SIGPIPE back to its default in the child, and the empty mask leaves no signal
    // blocked, whatever the spawning thread had.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigmask(&attributes, &no_mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // The name is looked up on PATH. On failure the worker keeps `kNone` and tries again next
    // round.
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    return pid;
}

// Whether the child has ended, without waiting; a failure to find out counts as ended.
bool has_exited(pid_t pid) {
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    // A positive rc means the child was reaped, and -1 (ECHILD, say) is taken as ended; only 0
    // means it still runs.
    return rc != 0;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    // Retried on EINTR so that the killed child is reaped rather than left as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

}  // namespace

KeepAwake::~KeepAwake() {
    const std::lock_guard guard(lock_);
    // The flag is shared, so the detached worker still holds it after this object is gone.
    if (running_) running_->store(true);
}

void set_enabled(KeepAwake& keep_awake, bool on) {
    const std::lock_guard guard(keep_awake.lock_);
    // Switching on twice starts nothing new; off then on gives a fresh flag, so the old worker
    // stops on its own.
    if (on && !keep_awake.running_) {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        // A thread that cannot be created throws std::system_error: a broken invariant.
        std::thread(worker, stop, keep_awake.options_).detach();
        keep_awake.running_ = std::move(stop);
    } else if (!on && keep_awake.running_) {
        keep_awake.running_->store(true);
        keep_awake.running_.reset();
    }
}

void worker(StopFlag stop, const WorkerOptions& options) {
    constexpr pid_t kNone = -1;
    pid_t child = kNone;
    while (!stop->load()) {
        if (child == kNone) {
            if (on_mains_power(options.power_supplies)) child = start_child().value_or(kNone);
        } else {
            const bool exited = has_exited(child);
            if (on_mains_power(options.power_supplies)) {
                if (exited) child = start_child().value_or(kNone);
            } else {
                if (!exited) kill_and_reap(child);
                child = kNone;
            }
        }
        // With the defaults, 60 steps of 1000 ms, power is checked about once a minute, but a stop
        // is seen within about a second.
        for (int step = 0; step < options.steps && !stop->load(); ++step) {
            std::this_thread::sleep_for(options.step);
        }
    }
    // A child that already ended was reaped by has_exited; killing its pid again would
    // not be safe, so only a running one is killed.
    if (child != kNone && !has_exited(child)) kill_and_reap(child);
}

bool on_mains_power(const fs::path& power_supplies) {
    std::error_code ec;
    fs::directory_iterator entries(power_supplies, ec);
    // An unreadable directory counts as mains power, so the block is kept.
    if (ec) return true;
    bool mains_exists = false;
    bool mains_online = false;
    bool system_battery = false;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) break;
        const fs::path& entry = entries->path();
        const auto type = read_trimmed(entry / "type");
        if (!type) continue;
        if (*type == "Mains") {
            mains_exists = true;
            if (read_trimmed(entry / "online") == "1") mains_online = true;
        } else if (*type == "Battery") {
            // A battery without a readable scope counts as a system battery.
            if (read_trimmed(entry / "scope") != "Device") system_battery = true;
        }
    }
    // Any Mains supply decides the answer; with none, only a battery scoped "Device" still counts
    // as mains.
    if (mains_exists) return mains_online;
    return !system_battery;
}

std::vector<std::string> inhibit_command(pid_t gate_pid) {
    return {"systemd-inhibit",
            "--what=sleep:idle",
            "--who=Corvane",
            "--why=Your phone can reach this computer",
            "--mode=block",
            "tail",
            "--pid=" + std::to_string(gate_pid),
            "-f",
            "/dev/null"};
}

}  // namespace corvane::gate::keep_awake
