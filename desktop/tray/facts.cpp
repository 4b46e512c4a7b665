#include "tray/facts.hpp"

namespace corvane::desktop::tray {

std::optional<GateClient> control_client(Handle& handle, const State& state) {
    return gate_client::new_client(state.gate_port, handle.app.secrets);
}

std::optional<GateStatus> gate_status(const std::optional<GateClient>& client) {
    if (!client) return std::nullopt;
    auto status = gate_client::status(*client);
    if (!status) return std::nullopt;
    return *std::move(status);
}

}  // namespace corvane::desktop::tray
