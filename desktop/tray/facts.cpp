#include "tray/facts.hpp"

#include <mutex>

namespace corvane::desktop::tray {

State state_now(Handle& handle) {
    const std::lock_guard guard(handle.app.state_lock);
    return State::clone(handle.app.state);
}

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
