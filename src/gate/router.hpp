// The request router: every request of the gate comes here and is answered by the part
// of the gate it is for (health, pairing, the control API, the screen, or the engine
// behind the phone gate).
#pragma once

#include "gate/http.hpp"
#include "gate/incoming.hpp"

#include <boost/asio/awaitable.hpp>

namespace corvane::gate::server {

// Always answers.
asio::awaitable<Response> handle_request(GateRef state, Incoming& request);

}  // namespace corvane::gate::server
