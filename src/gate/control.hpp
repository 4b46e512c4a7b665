// The control API through which the desktop program and the command line steer the
// running gate, and the phone's pairing request that waits for the user's answer there.
#pragma once

#include "gate/http.hpp"
#include "gate/incoming.hpp"

#include <boost/asio/awaitable.hpp>

namespace corvane::gate::server {

// The phone's pairing request (path "/__corvane/pair").
asio::awaitable<Response> handle_pair(GateRef state, Incoming& request);

// The control API (paths under "/__corvane/control/").
asio::awaitable<Response> handle_control(GateRef state, Incoming& request);

}  // namespace corvane::gate::server
