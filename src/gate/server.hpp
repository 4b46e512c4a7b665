// The gate's HTTP/1 server: the listener, the accept loop and the serving of each
// connection, which hands every request to the router as an Incoming.
#pragma once

#include "gate/http.hpp"
#include "gate/incoming.hpp"
#include "gate/request_parser.hpp"
#include "gate/gate_state.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/status.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace corvane::gate::server {

// Binds 127.0.0.1:`port` (SO_REUSEADDR, backlog 128, close-on-exec).
// Fails with "Port {} is taken: {}".
Result<tcp::acceptor> listen(asio::any_io_executor executor, std::uint16_t port);

// Accepts until an accept fails for good, serving each connection as a task of its own;
// answers that failure. Connections are handed to `workers` in turn (each connection
// stays on the one it was given); with none they stay on the accept loop's executor.
asio::awaitable<Error> accept_loop(tcp::acceptor& listener, GateRef state,
                                   std::span<const asio::any_io_executor> workers = {});

// Serves HTTP/1 requests on one connection until it ends; reports nothing.
asio::awaitable<void> serve_connection(tcp::socket socket, GateRef state);

// The head's bytes as written on the wire: status line, header names in lower case, a
// date when there is none, the framing given, and the blank line.
struct Framing {
    enum class Kind { none, length, chunked, until_close } kind = Kind::none;
    std::uint64_t length = 0;
    // Adds "connection: close", or "connection: keep-alive" for an HTTP/1.0 peer.
    bool close = false;
    bool keep_alive_header = false;
};
// Writes the head into `out`, which is cleared first: a connection keeps one string for
// the heads of all its answers.
void serialize_head(const bhttp::response_header<>& head, const Framing& framing, std::string& out);
std::string serialize_head(const bhttp::response_header<>& head, const Framing& framing);

}  // namespace corvane::gate::server
