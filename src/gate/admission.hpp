// Who may pass the gate: the paired phone behind a request, and the tunnels and screen
// bridges held open under each phone, which are cut as soon as it may no longer pass.
#pragma once

#include "gate/gate_state.hpp"
#include "gate/server/http.hpp"
#include "gate/server/incoming.hpp"
#include "gate/server/request_parser.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::gate::admission {

// The keys the gate knows.
enum class Known { none, phone, control };

// Is this key known? Which known key a request offers: the control key (in the first
// x-corvane-control header, whose bytes are all visible ASCII or tabs) before a paired
// phone's key (found as authenticate_phone finds it, without noting that the phone was
// seen). The connection's accounting asks it of every key, the control API of its own.
Known known_key(const GateState& state, const server::OfferedKeys& keys);

// The id of the phone whose key the request carries (noting that it was seen).
std::optional<std::string> authenticate_phone(GateState& state, const bhttp::request_header<>& head);

// Whether the phone is still paired and remote access not paused.
bool still_admitted(GateState& state, std::string_view phone_id);

// The request's connection is the phone's from now on: it is not ended to make room
// while the request is served, and the phone's removal cuts it. Marked first, checked
// second, as a tunnel is: a removal that came before the mark is seen here.
void hold_connection(GateState& state, server::Incoming& request, const std::string& phone_id);

// Records a tunnel or bridge under its phone, then cuts it at once when the phone was
// removed or remote access paused meanwhile, so that none escapes a cut.
void register_tunnel(GateState& state, const std::string& phone_id, std::shared_ptr<TaskHandle> task);
// Cuts the tunnels and bridges of one phone, or of every phone; for one phone, every other
// connection that carried its key too (a removed phone may no longer pass at all).
void abort_tunnels(GateState& state, std::optional<std::string_view> phone_id);

}  // namespace corvane::gate::admission
