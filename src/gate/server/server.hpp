// The gate's HTTP/1 server: the listener, the accept loop and the serving of each
// connection, which hands every request to its site as an Incoming.
#pragma once

#include "gate/server/http.hpp"
#include "gate/server/request_parser.hpp"
#include "gate/server/site.hpp"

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
// answers that failure. Connections are handed to `workers` in turn as bare descriptors
// (with none they stay on the accept loop's executor), each with its share of the gate's
// connection limit: the worker makes the socket, and at its share a newcomer is served
// once the first in that worker's order of ending has been ended to make room, and turned
// away (closed) only when the worker has nothing to end. Each connection stays on the
// worker it was given, and the memory that serving it takes is taken there. At most a few
// descriptors a worker are on their way to it at once: the loop waits for a worker that
// falls behind.
asio::awaitable<Error> accept_loop(tcp::acceptor& listener, SiteRef site,
                                   std::span<const asio::any_io_executor> workers = {});

// Serves HTTP/1 requests on one connection until it ends, holding its `place` under the
// gate's connection limit. An exception ends the connection and is told on standard error
// (the gate's log); nothing else is written.
asio::awaitable<void> serve_connection(tcp::socket socket, SiteRef site, ConnectionPlace place = {});

}  // namespace corvane::gate::server
