// The control API through which the desktop program and the command line steer the
// running gate.
#pragma once

#include "gate/http.hpp"
#include "gate/incoming.hpp"
#include "gate/routes.hpp"

#include <boost/asio/awaitable.hpp>

namespace corvane::gate::control {

// The control API (paths under "/__corvane/control/"), for the route the router found.
asio::awaitable<Response> handle_control(GateRef state, Incoming& request, Routed routed);

}  // namespace corvane::gate::control
