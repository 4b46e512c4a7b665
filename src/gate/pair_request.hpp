// The phone's pairing request, which waits for the user's answer, and the consent that
// waits to hear what came of the phone.
#pragma once

#include "gate/gate_state.hpp"
#include "gate/server/http.hpp"
#include "gate/server/incoming.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

namespace corvane::gate::pair_request {

// The phone's pairing request (path "/__corvane/pair").
asio::awaitable<server::Response> handle_pair(GateRef state, server::Incoming& request);

// The user's consent to the pairing request with the id, answered once that request's
// handler tells what came of the phone; nothing when no request has the id.
asio::awaitable<std::optional<server::Response>> allow(GateState& state, std::string_view id);

}  // namespace corvane::gate::pair_request
