#include "app_state.hpp"

#include "paths.hpp"

#include <mutex>

namespace corvane::desktop {

State state_copy(Handle& handle) {
    std::lock_guard lock(handle.app.state_lock);
    return State::clone(handle.app.state);
}

Result<State> update_state(Handle& handle, const std::function<void(State&)>& change) {
    if (handle.uninstalled.load()) return fail("Corvane was removed from this computer.");
    std::lock_guard lock(handle.app.state_lock);
    change(handle.app.state);
    TRY(State::save(handle.app.state, handle.app.data / paths::kStateFile));
    return State::clone(handle.app.state);
}

Result<State> record_step(Handle& handle, std::string_view step) {
    return update_state(handle, [&](State& state) { state.add_step(std::string(step)); });
}

Result<GateClient> gate_client(Handle& handle) {
    const State state = state_copy(handle);
    auto client = gate_client::new_client(state.gate_port, handle.app.secrets);
    if (!client) return fail("Get this computer's address first.");
    return *std::move(client);
}

}  // namespace corvane::desktop
