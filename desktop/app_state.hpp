// The App's progress record as the commands, the updates and the diagnostics reach it:
// copied, or changed and saved, under its lock; and the client of the gate it names.
#pragma once

#include "error.hpp"
#include "gate_client.hpp"
#include "handle.hpp"
#include "setup_record.hpp"

#include <functional>

namespace corvane::desktop {

// A copy of the progress record, taken under its lock.
State state_copy(Handle& handle);

// Applies `change` to the progress record and saves it, both under the record's lock;
// answers a copy of the new record. A failed save answers the system's text and keeps the
// change in memory. Refused once everything was removed, so nothing brings the data folder
// back.
Result<State> update_state(Handle& handle, const std::function<void(State&)>& change);

// The same for the usual change: adds a step id unless it is there, and saves either way.
Result<State> record_step(Handle& handle, std::string_view step);

// The gate's control client, or "Get this computer's address first.".
Result<GateClient> gate_client(Handle& handle);

}  // namespace corvane::desktop
