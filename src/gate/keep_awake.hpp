// Keeps the computer from sleeping while the gate runs and the computer is on mains
// power, so that a phone can still reach it; a laptop on battery sleeps as usual. A plain
// thread holds a `systemd-inhibit` child whose lock ends with the gate's process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::gate::keep_awake {

// Where the power sources are listed.
inline constexpr const char* kPowerSupplyDir = "/sys/class/power_supply";

// How a worker looks at the computer; the defaults are the real machine's.
struct WorkerOptions {
    std::filesystem::path power_supplies = kPowerSupplyDir;
    // The worker re-examines the power source every `steps` × `step`.
    std::chrono::milliseconds step{1000};
    int steps = 60;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The switch of the running gate: no worker, or the stop flag of the one that runs.
class KeepAwake {
public:
    explicit KeepAwake(WorkerOptions options = {}) : options_(std::move(options)) {}
    // Tells the running worker, if any, to stop.
    ~KeepAwake();
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

private:
    friend void set_enabled(KeepAwake& keep_awake, bool on);
    std::mutex lock_;
    StopFlag running_;
    WorkerOptions options_;
};

// Starts a detached worker when switched on without one; stops it when switched off.
// Returns at once. A thread that cannot be created ends the program.
void set_enabled(KeepAwake& keep_awake, bool on);

// Runs until `stop` is set; at the end it kills the child it holds.
void worker(StopFlag stop, const WorkerOptions& options = {});

// True unless the computer runs on a system battery with no mains supply online.
bool on_mains_power(const std::filesystem::path& power_supplies = kPowerSupplyDir);

// The inhibitor's command line, tied to the gate's process id.
std::vector<std::string> inhibit_command(pid_t gate_pid);

}  // namespace corvane::gate::keep_awake
