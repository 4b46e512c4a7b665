// The App's progress record as the commands, the updates and the diagnostics reach it:
// copied, or changed and saved, under its lock; and the client of the gate it names.
#pragma once

#include "error.hpp"
#include "gate_client.hpp"
#include "handle.hpp"
#include "setup_record.hpp"

#include <functional>

namespace corvane::desktop {

// Reads the progress record from the data folder, and notes which folder it came from.
void load_state(App& app);

// When the data folder is no longer the one the record came from (removed by `corvane
// remove` or another program, perhaps set up again): takes up what is there now, the empty
// record when nothing is. Answers whether it changed.
bool follow_data_folder(App& app);

// Makes the data folder, for the first step of setup, the only one that may.
Status make_data_folder(Handle& handle);

// A copy of the progress record, taken under its lock.
State state_copy(Handle& handle);

// Applies `change` to the progress record and saves it, both under the record's lock;
// answers a copy of the new record. A failed save answers the system's text and keeps the
// change in memory. Refused once everything was removed, and when the data folder is not
// the one the record came from, so nothing brings the data folder back.
Result<State> update_state(Handle& handle, const std::function<void(State&)>& change);

// The same for the usual change: adds a step id unless it is there, and saves either way.
Result<State> record_step(Handle& handle, std::string_view step);

// The gate's control client, or "Get this computer's address first.".
Result<GateClient> gate_client(Handle& handle);

}  // namespace corvane::desktop
