// The tray suites' kit: a recording tray icon, a scripted gate that answers the control
// API like the real one, and an application handle over in-memory services and account.
#pragma once

#include "core_fakes.hpp"
#include "desktop_kit.hpp"
#include "gate_client.hpp"
#include "stand_in_server.hpp"
#include "tray/tray.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::desktop::testing {

// Writes every call into the journal; keeps the last menu.
class RecordingIcon final : public tray::Icon {
public:
    explicit RecordingIcon(fakes::Journal& journal) : journal_(journal) {}

    Status set_menu(const tray::Menu& menu) override {
        journal_.add("icon menu");
        const std::lock_guard guard(lock_);
        menu_ = menu;
        return {};
    }
    Status set_picture(tray::TrayLevel level) override {
        journal_.add("icon picture " + std::to_string(static_cast<int>(level)));
        return {};
    }
    Status set_tooltip(const std::string& text) override {
        journal_.add("icon tooltip " + text);
        return {};
    }
    tray::Menu menu() const {
        const std::lock_guard guard(lock_);
        return menu_;
    }

private:
    fakes::Journal& journal_;
    mutable std::mutex lock_;
    tray::Menu menu_;
};

// The gate's control API: GET status answers the status set by the test (or a failure
// status), every other request answers 200 with {}; each request is recorded.
class ScriptedGate {
public:
    ScriptedGate()
        : server_([this](testkit::StandInConnection& connection) {
              while (auto request = connection.read_request()) {
                  std::string reply;
                  {
                      std::unique_lock guard(lock_);
                      requests_.push_back(*request);
                      arrived_.notify_all();
                      if (request->method == "GET") released_.wait(guard, [this] { return !held_; });
                      if (request->method == "GET" && request->target.ends_with("/status")) {
                          reply = status_ ? testkit::answer(200, gate_client::serialize_status(*status_))
                                          : testkit::answer(500, "{}");
                      } else {
                          reply = testkit::answer(200, "{}");
                      }
                  }
                  if (!connection.write(reply)) return;
              }
          }) {}

    std::uint16_t port() const { return server_.port(); }
    void set_status(std::optional<GateStatus> status) {
        const std::lock_guard guard(lock_);
        status_ = std::move(status);
    }
    // Status reads wait unanswered from `hold` until `release`, as a slow gate keeps them.
    void hold() {
        const std::lock_guard guard(lock_);
        held_ = true;
    }
    void release() {
        const std::lock_guard guard(lock_);
        held_ = false;
        released_.notify_all();
    }
    // Waits until `count` requests have arrived.
    void wait_for_requests(std::size_t count) {
        std::unique_lock guard(lock_);
        arrived_.wait(guard, [&] { return requests_.size() >= count; });
    }
    std::vector<testkit::RawRequest> requests() const {
        const std::lock_guard guard(lock_);
        return requests_;
    }
    // "METHOD path-below-control body", for the requests other than the status reads.
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& request : requests()) {
            if (request.method == "GET") continue;
            std::string target = request.target;
            const std::string base = "/__corvane/control/";
            if (target.starts_with(base)) target.erase(0, base.size());
            out.push_back(request.method + " " + target + (request.body.empty() ? "" : " " + request.body));
        }
        return out;
    }
    void forget() {
        const std::lock_guard guard(lock_);
        requests_.clear();
    }

private:
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::condition_variable released_;
    bool held_ = false;
    std::optional<GateStatus> status_ = GateStatus{};
    std::vector<testkit::RawRequest> requests_;
    testkit::StandInServer server_;
};

// A handle over a private data folder, the real secrets file and in-memory services and
// account service; `journal` records both fakes and the tray icon.
class TrayDesktop {
public:
    TrayDesktop()
        : secrets(dir / "data" / "secrets.json"),
          account(journal),
          services(journal),
          app{dir / "data", account, services, secrets},
          handle{app, shell} {
        // A computer whose setup made the data folder: the program reads its record at start.
        std::filesystem::create_directories(dir / "data");
        load_state(app);
    }

    // A computer whose address step is done, with its gate at `port` and the control key.
    void set_up(std::uint16_t port) {
        const std::lock_guard guard(app.state_lock);
        app.state.computer_id = "c-1";
        app.state.hostname = "blue-fox.corvane.example";
        app.state.gate_port = port;
        app.state.add_step("address");
        (void)secrets.set("control-key", "k-1");
    }
    void all_units_up() {
        services.active = [](std::string_view) { return true; };
    }
    // Puts a recording icon in place, showing `first`.
    RecordingIcon& install_tray(tray::StatusLines first = {}) {
        auto made = std::make_unique<RecordingIcon>(journal);
        RecordingIcon& icon = *made;
        handle.tray.store(std::make_shared<tray::Tray>(std::move(made), std::move(first)));
        return icon;
    }
    // The journal's lines that start with `prefix`.
    std::vector<std::string> journal_of(std::string_view prefix) const {
        std::vector<std::string> out;
        for (auto& line : journal.entries()) {
            if (line.starts_with(prefix)) out.push_back(line);
        }
        return out;
    }

    testkit::TempDir dir;
    fakes::Journal journal;
    SecretsFile secrets;
    fakes::FakeAccount account;
    fakes::FakeServices services;
    App app;
    RecordingShell shell;
    Handle handle;
};

}  // namespace corvane::desktop::testing
