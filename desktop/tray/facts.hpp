// What the tray and the background tasks read before each pass besides the progress record
// (state_copy): the gate's control client and its status. Failures are not errors here: no
// client or no answer is simply no status, and the next pass tries again.
#pragma once

#include "app_state.hpp"
#include "gate_client.hpp"
#include "handle.hpp"
#include "setup_record.hpp"

#include <cstdint>
#include <optional>

namespace corvane::desktop::tray {

// The control client for that record's gate, or none before the address step.
std::optional<GateClient> control_client(Handle& handle, const State& state);

// The gate's status, or none when there is no client or the gate gives no usable answer.
std::optional<GateStatus> gate_status(const std::optional<GateClient>& client);

}  // namespace corvane::desktop::tray
