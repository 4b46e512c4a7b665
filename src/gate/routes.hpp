// Where a request to the gate goes, decided once, from its method and target alone: a pure
// classification that the router and the control API follow.
#pragma once

// The library's verb header streams verbs without including <ostream> itself.
#include <ostream>

#include <boost/beast/http/verb.hpp>

#include <string_view>

namespace corvane::gate {

enum class Route {
    health,          // "/__corvane/health", any method
    pair,            // "/__corvane/pair" (the handler answers a method other than POST)
    blocked,         // the engine's own sign-in and registration
    control_status,  // GET status
    control_code,    // POST code
    control_code_standing,  // GET code
    control_decide,  // POST pairing/<id>
    control_settings,  // PUT settings
    control_remove,    // DELETE phones/<id>
    control_unknown,   // anything else under "/__corvane/control/"
    screen,            // "/__screen" and everything under "/__screen/"
    forward,           // everything else: the phone gate, then the engine
};

struct Routed {
    Route route = Route::forward;
    // The request id or phone id of control_decide and control_remove; the path of
    // screen; empty otherwise.
    std::string_view argument;
};

// The path is the target up to any "?", as received (neither decoded nor normalised;
// empty counts as "/"), compared byte for byte. Under the control prefix, repeated
// prefixes are taken as one and the rest is split at every "/".
Routed route_of(boost::beast::http::verb method, std::string_view target) noexcept;

}  // namespace corvane::gate
