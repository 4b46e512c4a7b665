// The peers that the setup commands talk to, as the desktop suites run them: the account
// service's stand-in (tests/e2e/lib/account-standin.mjs, run as a program), a real gate
// process over a desktop's data folder, and an application handle over the core's in-memory
// stand-ins for commands whose side effects a test records instead of performing.
#pragma once

#include "core_fakes.hpp"
#include "desktop_kit.hpp"
#include "http_client.hpp"
#include "real_gate.hpp"
#include "setup_record.hpp"
#include "stand_in_server.hpp"
#include "testkit.hpp"
#include "waiting.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace corvane::desktop::testing {

namespace fs = std::filesystem;

using testkit::RealGate;
using testkit::wait_until;

// One request to a loopback peer; the status and the body read as JSON (null when empty).
inline std::pair<unsigned, nlohmann::json> exchange(const std::string& method, const std::string& url,
                                                    const std::optional<nlohmann::json>& body = std::nullopt) {
    http::Request request;
    request.method = method;
    request.url = url;
    request.timeout = std::chrono::seconds(10);
    if (body) {
        request.headers.emplace_back("content-type", "application/json");
        request.body = body->dump();
    }
    const auto response = http::send(request);
    if (!response) {
        ADD_FAILURE() << method << " " << url << ": " << response.error().text();
        return {0, nullptr};
    }
    return {response->status, nlohmann::json::parse(response->body, nullptr, false)};
}

// The account service's stand-in, ended with the test (even a crashed one).
class AccountStandin {
public:
    explicit AccountStandin(const fs::path& dir) {
        const fs::path port_file = dir / "standin.json";
        process_.emplace(std::vector<std::string>{
            "setpriv", "--pdeathsig", "KILL", "node",
            (testkit::source_dir() / "tests/e2e/lib/account-standin.mjs").string(), "--port-file", port_file.string()});
        wait_until([&] { return fs::exists(port_file); }, "the account stand-in");
        const auto line = nlohmann::json::parse(testkit::read(port_file));
        api_ = line.at("url").get<std::string>();
        site_ = line.at("site").get<std::string>();
    }

    const std::string& api() const { return api_; }
    const std::string& site() const { return site_; }

    // The code last e-mailed to that address.
    std::string code(const std::string& email) {
        const auto [status, body] = exchange("GET", site_ + "/__standin/code?email=" + email);
        return status == 200 ? body.at("code").get<std::string>() : std::string();
    }
    // Forces the answer to matching requests (see the stand-in's header for the rule).
    void force(const nlohmann::json& rule) { exchange("POST", site_ + "/__standin/force", rule); }
    void clear_forced() { exchange("DELETE", site_ + "/__standin/force"); }
    // Every request the API received: {method, path, body, ...}.
    nlohmann::json requests() { return exchange("GET", site_ + "/__standin/state").second.at("requests"); }

private:
    std::optional<testkit::Child> process_;
    std::string api_;
    std::string site_;
};

// The secrets a real gate of `data` reads: the control key "ck" and an engine password.
inline void write_gate_secrets(const fs::path& data) {
    SecretsFile secrets(data / "secrets.json");
    EXPECT_TRUE(secrets.set("control-key", "ck"));
    EXPECT_TRUE(secrets.set("engine-password", "pw"));
}

// Gives the desktop an address and the secrets the gate needs; gate.json says not to keep
// the computer awake, as no sleep inhibitor exists here.
inline std::uint16_t give_address(TestDesktop& desktop, std::string hostname = "ana-desk.corvane.test") {
    const std::uint16_t port = testkit::free_port();
    EXPECT_TRUE(desktop.secrets.set("control-key", "test-control-key"));
    EXPECT_TRUE(desktop.secrets.set("engine-password", "test-engine-password"));
    testkit::write(desktop.app.data / "gate.json", R"({"keep_awake": false})");
    std::lock_guard lock(desktop.app.state_lock);
    desktop.app.state.hostname = std::move(hostname);
    desktop.app.state.gate_port = port;
    desktop.app.state.engine_port = testkit::free_port();
    EXPECT_TRUE(State::save(desktop.app.state, desktop.app.data / "state.json"));
    return port;
}

// An application handle over the in-memory stand-ins of the account service, the units and
// the secrets; every call they receive lands in `journal`.
class FakeDesktop {
public:
    FakeDesktop() : app{dir / "data", account, services, secrets}, handle{app, shell} {
        // A computer whose setup made the data folder: the program reads its record at start.
        std::filesystem::create_directories(dir / "data");
        load_state(app);
    }

    commands::Answer call(std::string_view name, const nlohmann::json& arguments = nlohmann::json::object()) {
        return run_command(handle, name, arguments);
    }

    testkit::TempDir dir;
    fakes::Journal journal;
    fakes::FakeAccount account{journal};
    fakes::FakeServices services{journal};
    fakes::MemorySecrets secrets;
    App app;
    RecordingShell shell;
    Handle handle;
};

}  // namespace corvane::desktop::testing
