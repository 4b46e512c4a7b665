// The gate as it runs on a computer: the built corvane program's "run gate" over a data
// folder whose state.json (the port), secrets.json (the control key and the engine's
// password) and gate.json the test wrote first.
#pragma once

#include "testkit.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvane::testkit {

class RealGate {
public:
    // Answering once the constructor returns; a gate that ends or never answers fails the
    // test. It ends with the test, even one that crashed.
    RealGate(const fs::path& data, std::uint16_t port);

    std::uint16_t port() const noexcept { return port_; }
    // Ends it as its service manager would, killing it if it does not end.
    void stop();

private:
    std::uint16_t port_;
    std::optional<Child> process_;
};

}  // namespace corvane::testkit
