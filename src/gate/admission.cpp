/*
 * Decides which key a request carries and keeps each phone's held connections and tunnels in step
 * with whether it may still pass. Authenticating a phone notes it as seen and queues at most one
 * background save of last_seen. Registering a tunnel and holding a connection both mark first and
 * check the pairing afterwards, so a removal racing them still reaches them. abort_tunnels is the
 * cutting side of that race.
 */
#include "gate/admission.hpp"

#include "gate/replies.hpp"
#include "gate/server/request_parser.hpp"

#include "bytes.hpp"

#include <boost/asio/post.hpp>

namespace corvane::gate::admission {
namespace {

// Exact id match over the phones' snapshot; false when no phone is paired.
bool phone_paired(GateState& state, std::string_view id) {
    for (const auto& phone : state.phones.snapshot()) {
        if (phone.id == id) return true;
    }
    return false;
}

// last_seen reaches phones.json off the request's thread, at most one write queued.
void schedule_last_seen_flush(GateState& state) {
    // Only the caller that flips the flag from false posts the job; the rest return until the job
    // clears it. It clears the flag before flushing, so a phone seen during the write queues
    // another flush.
    if (!state.phones.flush_due() || state.flush_scheduled.exchange(true)) return;
    asio::post(state.blocking, [&state] {
        state.flush_scheduled.store(false);
        state.last_seen_saves.note("Couldn't save when a phone was last seen", state.phones.flush_last_seen());
    });
}

}  // namespace

Known known_key(const GateState& state, const server::OfferedKeys& keys) {
    // A control key that is absent, has other bytes, or does not match falls through to the phone
    // lookup.
    if (keys.control && ascii::visible_or_tab(*keys.control) && state.control_key_matches(*keys.control)) {
        return Known::control;
    }
    return state.phones.knows(keys.phone) ? Known::phone : Known::none;
}

std::optional<std::string> authenticate_phone(GateState& state, const bhttp::request_header<>& head) {
    auto id = state.phones.authenticate(server::key_sources_of(head), replies::unix_now());
    if (id) schedule_last_seen_flush(state);
    return id;
}

bool still_admitted(GateState& state, std::string_view phone_id) {
    // While paused, every phone is turned away whatever its pairing.
    return !state.settings.paused() && phone_paired(state, phone_id);
}

void register_tunnel(GateState& state, const std::string& phone_id, std::shared_ptr<TaskHandle> task) {
    // A null task is neither registered nor checked.
    if (!task) return;
    state.tunnels.add(phone_id, task);
    // Registered first, checked second: a cut that came before the registration is seen
    // here, one that comes after finds the task in the registry.
    if (!still_admitted(state, phone_id)) task->abort();
}

void hold_connection(GateState& state, server::Incoming& request, const std::string& phone_id) {
    request.key_known(phone_id);
    if (!phone_paired(state, phone_id)) state.connections->cut(phone_id);
}

void abort_tunnels(GateState& state, std::optional<std::string_view> phone_id) {
    state.tunnels.abort(phone_id);
    if (phone_id) state.connections->cut(*phone_id);
}

}  // namespace corvane::gate::admission

namespace corvane::gate {

bool GateState::knows_key(const server::OfferedKeys& keys) const {
    return admission::known_key(*this, keys) != admission::Known::none;
}

}  // namespace corvane::gate
