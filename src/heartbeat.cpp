/*
 * Runs the heartbeat: report_once reads the state record and token afresh, asks the service
 * manager about each of the three units, sends one report and passes the account service's verdict
 * to the gate through its hooks; Heartbeat repeats that on its own thread. stop sets the flag
 * under the mutex and wakes the wait, and the loop lets the mutex go while it reports, so stop
 * waits for a report in flight only at the join, never for the lock.
 */
#include "heartbeat.hpp"

#include "error.hpp"
#include "paths.hpp"
#include "setup_record.hpp"

#include <utility>

namespace corvane::heartbeat {

platform::TextMap health(services::ServiceManager& services, std::size_t phones) {
    const auto labels = services::unit_labels();
    const auto state = [&services](const std::string& label) -> std::string {
        return services.is_active(label) ? "running" : "stopped";
    };
    platform::TextMap map;
    map["engine"] = state(labels.engine);
    map["connector"] = state(labels.connector);
    map["gate"] = state(labels.gate);
    map["phones"] = std::to_string(phones);
    return map;
}

void report_once(const std::filesystem::path& data_dir, const SecretStore& secrets, Reporters& reporters,
                 const GateHooks& hooks) {
    const State state = State::load(data_dir / paths::kStateFile);
    const auto token = secrets.get("platform-token");
    // A gate that gave no phone_count hook reports 0 phones.
    const std::size_t phones = hooks.phone_count ? hooks.phone_count() : 0;
    if (!state.computer_id || !token) return;

    const parts::Versions versions = reporters.versions ? reporters.versions(data_dir) : parts::Versions{};
    const auto map = health(*reporters.services, phones);
    // A failed report is not written anywhere: a computer left offline or signed out would
    // add a line a minute for good to a log that nothing rotates.
    const auto sent = reporters.account->heartbeat(*token, *state.computer_id, versions, map);
    // Without an update hook the report is still sent; only the verdict is dropped.
    if (!hooks.update_signed_out) return;
    if (sent) {
        hooks.update_signed_out(false);
    } else if (sent.error().kind() == ErrorKind::signed_out) {
        hooks.update_signed_out(true);
    }
}

std::unique_ptr<Heartbeat> Heartbeat::start(std::filesystem::path data_dir, std::shared_ptr<const SecretStore> secrets,
                                            GateHooks hooks) {
    const auto [unit_dir, autostart_dir] = paths::config_dirs();
    Reporters reporters{
        .account = std::make_unique<platform::HttpAccountClient>(platform::client_from_env()),
        .services = std::make_unique<services::SystemdServices>(unit_dir, autostart_dir),
        .versions = parts::installed_versions,
    };
    return start(std::move(data_dir), std::move(secrets), std::move(hooks), std::move(reporters));
}

std::unique_ptr<Heartbeat> Heartbeat::start(std::filesystem::path data_dir, std::shared_ptr<const SecretStore> secrets,
                                            GateHooks hooks, Reporters reporters, std::chrono::milliseconds period) {
    std::unique_ptr<Heartbeat> heartbeat(
        new Heartbeat(std::move(data_dir), std::move(secrets), std::move(hooks), std::move(reporters), period));
    // The thread gets a raw pointer, which stays valid because the destructor calls stop, and stop
    // joins the thread before any member is destroyed.
    heartbeat->thread_ = std::thread([raw = heartbeat.get()] { raw->loop(); });
    return heartbeat;
}

Heartbeat::Heartbeat(std::filesystem::path data_dir, std::shared_ptr<const SecretStore> secrets, GateHooks hooks,
                     Reporters reporters, std::chrono::milliseconds period)
    : data_dir_(std::move(data_dir)),
      secrets_(std::move(secrets)),
      hooks_(std::move(hooks)),
      reporters_(std::move(reporters)),
      period_(period) {}

Heartbeat::~Heartbeat() { stop(); }

void Heartbeat::stop() {
    {
        const std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A second stop, or the destructor after stop, finds the thread no longer joinable and returns
    // at once.
    if (thread_.joinable()) thread_.join();
}

void Heartbeat::loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The mutex is let go during the report so stop can set stopping_ meanwhile; the flag is
        // looked at again in the wait's predicate and the loop condition.
        lock.unlock();
        report_once(data_dir_, *secrets_, reporters_, hooks_);
        lock.lock();
        // Counted from the end of the report, so a slow one never makes the next one early.
        wake_.wait_for(lock, period_, [this] { return stopping_; });
    }
}

}  // namespace corvane::heartbeat
