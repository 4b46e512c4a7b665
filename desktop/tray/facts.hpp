// What the tray and the background tasks read before each pass: the progress record, the
// gate's control client and its status. Failures are not errors here: no client or no
// answer is simply no status, and the next pass tries again.
#pragma once

#include "gate_client.hpp"
#include "handle.hpp"
#include "setup_record.hpp"

#include <cstdint>
#include <optional>

namespace corvane::desktop::tray {

// A copy of the progress record; its lock is held only while copying.
State state_now(Handle& handle);

// The control client for that record's gate, or none before the address step.
std::optional<GateClient> control_client(Handle& handle, const State& state);

// The gate's status, or none when there is no client or the gate gives no usable answer.
std::optional<GateStatus> gate_status(const std::optional<GateClient>& client);

// The wall clock in whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_now();

}  // namespace corvane::desktop::tray
