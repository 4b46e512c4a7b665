// A real gate for the desktop suites: the built corvane program running "run gate" over a
// TestDesktop's data folder, on a free loopback port, reached through its control API.
#pragma once

#include "desktop_kit.hpp"
#include "gate_client.hpp"
#include "stand_in_server.hpp"
#include "setup_record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

namespace corvane::desktop::testing {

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

class RealGate {
public:
    explicit RealGate(TestDesktop& desktop)
        : client_(*gate_client::new_client(desktop.app.state.gate_port, desktop.secrets)),
          process_(std::vector<std::string>{testkit::corvane_bin().string(), "run", "gate", desktop.app.data.string()}) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!gate_client::status(client_)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the gate did not come up";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    const GateClient& client() const { return client_; }

    void stop() {
        process_.signal(SIGTERM);
        if (!process_.wait(std::chrono::seconds(10))) process_.kill();
    }

private:
    GateClient client_;
    testkit::Child process_;
};

}  // namespace corvane::desktop::testing
