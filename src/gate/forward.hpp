// The client that forwards phone requests to the engine, with its pool of engine
// connections and the engine's streamed answer body.
#pragma once

#include "gate/server/http.hpp"

#include <memory>
#include <string>

namespace corvane::gate {

// The engine's answer: its head as soon as it arrived, the body still streaming. For a
// 101 answer `upgraded` holds the engine side of the tunnel and `body` is empty. (Held by
// pointer: the answer passes through coroutine frames by value on every request.)
struct EngineAnswer {
    bhttp::response_header<> head;
    std::unique_ptr<server::BodySource> body;
    std::shared_ptr<server::Upgraded> upgraded;
};

// The client for requests to the engine on the loopback interface, shared by all
// requests; it reuses idle connections while the engine keeps them open, each I/O
// context keeping its own so that an exchange never leaves its thread.
class Forwarder {
public:
    Forwarder(asio::any_io_executor executor, std::string engine_base);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    // Sends the phone's request to the engine signed with `engine_token` in place of the
    // phone's key (query pieces named token rewritten, authorization and x-corvane-key
    // dropped, framing headers set for `body`). The error is the sentence for the 502.
    // When the phone leaves before the engine's answer head has come, the exchange is
    // given up. `upgrade` is `asks_upgrade` of the request, worked out once by its caller.
    asio::awaitable<Result<EngineAnswer>> forward(const bhttp::request_header<>& phone_request, bool upgrade,
                                                  const std::string& body, const std::string& engine_token,
                                                  server::Departure* departure = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::gate
