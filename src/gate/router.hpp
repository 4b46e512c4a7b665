// The request router: every request of the gate comes here and is answered by the part
// of the gate it is for (health, pairing, the control API, the screen, or the engine
// behind the phone gate).
#pragma once

#include "gate/gate_state.hpp"
#include "gate/server/http.hpp"
#include "gate/server/incoming.hpp"

#include <boost/asio/awaitable.hpp>

namespace corvane::gate::router {

// Always answers. `state` is held by the request's connection for as long as it is
// served: a copy per request would count references on a line that every thread writes.
asio::awaitable<server::Response> handle_request(const GateRef& state, server::Incoming& request);

}  // namespace corvane::gate::router
