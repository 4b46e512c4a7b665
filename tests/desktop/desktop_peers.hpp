// The peers that the setup commands talk to, as the desktop suites run them: the account
// service's stand-in (tests/e2e/lib/account-standin.mjs, run as a program), a real gate
// process with its control API, and an application handle over the core's in-memory
// stand-ins for commands whose side effects a test records instead of performing.
#pragma once

#include "core_fakes.hpp"
#include "desktop_kit.hpp"
#include "http_client.hpp"
#include "stand_in_server.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace corvane::desktop::testing {

namespace fs = std::filesystem;

template <class Check>
void wait_until(Check check, const std::string& what, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "gave up waiting for " << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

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
        process_.emplace(std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "node",
                                                  (testkit::source_dir() / "tests/e2e/lib/account-standin.mjs").string(),
                                                  "--port-file", port_file.string()});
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

// The gate of `data`, run by the corvane program on the gate_port of its state.json (which
// the test writes); its secrets.json gets the control key "ck" and an engine password.
// Answering once the constructor returns.
class RealGate {
public:
    RealGate(const fs::path& data, std::uint16_t port) : port_(port) {
        SecretsFile secrets(data / "secrets.json");
        EXPECT_TRUE(secrets.set("control-key", "ck"));
        EXPECT_TRUE(secrets.set("engine-password", "pw"));
        process_.emplace(std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", testkit::corvane_bin().string(),
                                                  "run", "gate", data.string()});
        bool ended = false;
        wait_until(
            [&] {
                if (process_->wait(std::chrono::milliseconds(0))) return ended = true;
                http::Request request;
                request.url = "http://127.0.0.1:" + std::to_string(port_) + "/__corvane/health";
                request.timeout = std::chrono::seconds(2);
                const auto response = http::send(request);
                return response && response->status < 500;
            },
            "the gate");
        EXPECT_FALSE(ended) << "the gate ended at start";
    }

private:
    std::uint16_t port_;
    std::optional<testkit::Child> process_;
};

// An application handle over the in-memory stand-ins of the account service, the units and
// the secrets; every call they receive lands in `journal`.
class FakeDesktop {
public:
    FakeDesktop() : app{dir / "data", account, services, secrets}, handle{app, shell} {}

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
