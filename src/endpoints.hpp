// The ports and the header names that the programs, the gate and the services agree on,
// each written once.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::endpoints {

// A half-open range of ports: `first` up to, but not including, `end`.
struct PortRange {
    std::uint16_t first;
    std::uint16_t end;
};

// The engine's port unless something else holds it when the address is made.
inline constexpr std::uint16_t kEnginePort = 3101;
// The ports the gate may take, the first preferred.
inline constexpr PortRange kGatePorts{3110, 3160};
// Where a local screen-sharing (VNC) server listens.
inline constexpr std::uint16_t kScreenPort = 5900;

// The header a phone may give its key in, besides authorization and the token query piece.
inline constexpr std::string_view kPhoneKeyHeader = "x-corvane-key";
// The header that carries the control key of the gate's control API.
inline constexpr std::string_view kControlKeyHeader = "x-corvane-control";
// The header that repeats the code of the gate's refusals ({"error":<code>}).
inline constexpr std::string_view kComputerHeader = "x-corvane-computer";

}  // namespace corvane::endpoints
