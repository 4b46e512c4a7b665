// The request router: every request of the gate comes here and is answered by the part
// of the gate it is for (health, pairing, the control API, the screen, or the engine
// behind the phone gate).
#pragma once

#include "gate/http.hpp"
#include "gate/incoming.hpp"

#include <boost/asio/awaitable.hpp>

namespace corvane::gate::router {

// Always answers. `state` is held by the request's connection for as long as it is
// served: a copy per request would count references on a line that every thread writes.
asio::awaitable<Response> handle_request(const GateRef& state, Incoming& request);

}  // namespace corvane::gate::router
