// The control API through which the desktop program and the command line steer the
// running gate.
#pragma once

#include "gate/gate_state.hpp"
#include "gate/routes.hpp"
#include "gate/server/http.hpp"
#include "gate/server/incoming.hpp"

#include <boost/asio/awaitable.hpp>

namespace corvane::gate::control {

// The control API (paths under "/__corvane/control/"), for the route the router found.
asio::awaitable<server::Response> handle_control(GateRef state, server::Incoming& request, Routed routed);

}  // namespace corvane::gate::control
