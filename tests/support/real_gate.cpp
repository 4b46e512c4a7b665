/*
 * Starts the built corvane program's gate under setpriv, so it is killed when its parent dies, and
 * polls its health path until any status below 500 answers or the process exits. stop sends
 * SIGTERM and kills it after ten seconds.
 */
#include "real_gate.hpp"

#include "http_client.hpp"
#include "waiting.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace corvane::testkit {

RealGate::RealGate(const fs::path& data, std::uint16_t port) : port_(port) {
    process_.emplace(std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", corvane_bin().string(), "run", "gate",
                                              data.string()});
    bool ended = false;
    wait_until(
        [&] {
            // A zero wait checks without blocking; an exit both ends the polling and sets ended
            // for the expectation below.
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

void RealGate::stop() {
    process_->signal(SIGTERM);
    if (!process_->wait(std::chrono::seconds(10))) process_->kill();
}

}  // namespace corvane::testkit
