// The gate's report to the account service, once a minute: which versions of the parts are
// installed and whether the three services are up. The answer tells whether this computer
// is still signed in. It runs on a thread of its own: its version probes and systemctl
// calls wait for child processes, which must never hold up the gate's serving threads.
#pragma once

#include "parts.hpp"
#include "platform.hpp"
#include "secrets.hpp"
#include "services.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvane::heartbeat {

// What the heartbeat learns from and tells the running gate.
struct GateHooks {
    std::function<std::size_t()> phone_count;     // the paired phones, now
    std::function<void(bool)> update_signed_out;  // the account service's verdict
};

// What a cycle asks besides the records in the data folder.
struct Reporters {
    std::unique_ptr<platform::AccountClient> account;
    std::unique_ptr<services::ServiceManager> services;
    std::function<parts::Versions(const std::filesystem::path&)> versions;
};

// The health map: "connector", "engine", "gate" ("running" or "stopped") and "phones" (the
// count in decimal), ordered by key.
platform::TextMap health(services::ServiceManager& services, std::size_t phones);

// One cycle: reads State and the platform-token afresh, and sends nothing without a
// computer id and a token. Success clears signed_out, the service's 401 sets it, and any
// other failure changes nothing. Every failure is silent.
void report_once(const std::filesystem::path& data_dir, const SecretStore& secrets, Reporters& reporters,
                 const GateHooks& hooks);

// The running heartbeat: a report at once, then one `period` after each report ended,
// until stop() (or the end of the object), which wakes the pause at once and waits for a
// report under way to end.
class Heartbeat {
public:
    static constexpr std::chrono::milliseconds kPeriod{60000};

    // The account client from the environment and the units of the user's configuration
    // folders.
    static std::unique_ptr<Heartbeat> start(std::filesystem::path data_dir, std::shared_ptr<const SecretStore> secrets,
                                            GateHooks hooks);
    static std::unique_ptr<Heartbeat> start(std::filesystem::path data_dir, std::shared_ptr<const SecretStore> secrets,
                                            GateHooks hooks, Reporters reporters,
                                            std::chrono::milliseconds period = kPeriod);

    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    void stop();

private:
    Heartbeat(std::filesystem::path data_dir, std::shared_ptr<const SecretStore> secrets, GateHooks hooks,
              Reporters reporters, std::chrono::milliseconds period);
    void loop();

    const std::filesystem::path data_dir_;
    const std::shared_ptr<const SecretStore> secrets_;
    const GateHooks hooks_;
    Reporters reporters_;
    const std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace corvane::heartbeat
