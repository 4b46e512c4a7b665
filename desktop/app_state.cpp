/*
 * Guards the App's progress record, and the id of the data folder it was read from, under
 * state_lock. Whenever that id changes, the record is reread, or emptied when no folder exists.
 * update_state refuses to save once the handle is uninstalled or the folder was removed or
 * replaced, so a save never brings a deleted folder back.
 */
#include "app_state.hpp"

#include "paths.hpp"

#include <mutex>

namespace corvane::desktop {

namespace {

constexpr std::string_view kRemoved = "Corvane was removed from this computer.";

}  // namespace

void load_state(App& app) {
    std::lock_guard lock(app.state_lock);
    app.folder = paths::folder_id(app.data);
    app.state = app.folder ? State::load(app.data / paths::kStateFile) : State{};
}

bool follow_data_folder(App& app) {
    const auto now = paths::folder_id(app.data);
    std::lock_guard lock(app.state_lock);
    // Same id, including no folder both times, means nothing to reload.
    if (now == app.folder) return false;
    app.folder = now;
    app.state = now ? State::load(app.data / paths::kStateFile) : State{};
    return true;
}

State state_copy(Handle& handle) {
    std::lock_guard lock(handle.app.state_lock);
    return State::clone(handle.app.state);
}

Status make_data_folder(Handle& handle) {
    if (handle.uninstalled.load()) return fail(std::string(kRemoved));
    App& app = handle.app;
    std::lock_guard lock(app.state_lock);
    // The folder is made under the lock, so no update_state can run between making it and reading
    // its id.
    TRY(paths::make_data_dir(app.data));
    const auto made = paths::folder_id(app.data);
    // A folder made anew (the first setup, or one after a removal) starts from nothing.
    if (made != app.folder) {
        app.folder = made;
        app.state = State::load(app.data / paths::kStateFile);
    }
    return {};
}

Result<State> update_state(Handle& handle, const std::function<void(State&)>& change) {
    if (handle.uninstalled.load()) return fail(std::string(kRemoved));
    std::lock_guard lock(handle.app.state_lock);
    // The record belongs to the folder it was read from: gone, or replaced, it is not saved
    // (the status loop takes up what is there now).
    const auto now = paths::folder_id(handle.app.data);
    // No folder now: if one was known it was removed, otherwise setup never made it.
    if (!now) return fail(handle.app.folder ? Error(std::string(kRemoved)) : paths::no_data_dir(handle.app.data));
    if (now != handle.app.folder) return fail(std::string(kRemoved));
    change(handle.app.state);
    // A failed save returns here, leaving the change in memory.
    TRY(State::save(handle.app.state, handle.app.data / paths::kStateFile));
    return State::clone(handle.app.state);
}

Result<State> record_step(Handle& handle, std::string_view step) {
    return update_state(handle, [&](State& state) { state.add_step(std::string(step)); });
}

Result<GateClient> gate_client(Handle& handle) {
    const State state = state_copy(handle);
    auto client = gate_client::new_client(state.gate_port, handle.app.secrets);
    // A missing client is reported as the address step not done yet.
    if (!client) return fail("Get this computer's address first.");
    return *std::move(client);
}

}  // namespace corvane::desktop
