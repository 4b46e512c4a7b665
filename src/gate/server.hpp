// The gate's HTTP/1 server: the accept loop, the serving of each connection, the request
// router and the replies that every route builds.
#pragma once

#include "gate/http.hpp"
#include "gate/request_parser.hpp"
#include "gate/gate_state.hpp"
#include "json_util.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/status.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::gate::server {

// Request bodies held in memory: the pairing request and the control API are small;
// a forwarded body must fit whole because it may be sent to the engine twice.
inline constexpr std::size_t small_body_limit = 16 * 1024;
inline constexpr std::size_t forward_body_limit = 64 * 1024 * 1024;

struct BodyError {
    bool too_large = false;  // more than the limit was offered
    std::string text;        // why reading failed otherwise
};

// One request as the router sees it: the head as received and the body still on the
// connection, read only when a route needs it.
class Incoming {
public:
    virtual ~Incoming() = default;
    virtual bhttp::request_header<>& head() = 0;
    // The whole body, when it holds at most `limit` bytes.
    virtual asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t limit) = 0;
    // Whether the peer has closed its side (a quick look that reads nothing).
    virtual bool peer_gone() const = 0;
    // Completes when the peer closes its side or the connection fails, while nothing else
    // reads from it; meant to be called off when what it watches over is done.
    virtual asio::awaitable<void> wait_gone() = 0;
};

using GateRef = std::shared_ptr<GateState>;

// Binds 127.0.0.1:`port` (SO_REUSEADDR, backlog 128, close-on-exec).
// Fails with "Port {} is taken: {}".
Result<tcp::acceptor> listen(asio::any_io_executor executor, std::uint16_t port);

// Accepts until an accept fails for good, serving each connection as a task of its own;
// answers that failure.
asio::awaitable<Error> accept_loop(tcp::acceptor& listener, GateRef state);

// Serves HTTP/1 requests on one connection until it ends; reports nothing.
asio::awaitable<void> serve_connection(tcp::socket socket, GateRef state);

// Every request of the gate comes here; it always answers.
asio::awaitable<Response> handle_request(GateRef state, Incoming& request);

// The phone's pairing request (path "/__corvane/pair").
asio::awaitable<Response> handle_pair(GateRef state, Incoming& request);

// The control API (paths under "/__corvane/control/").
asio::awaitable<Response> handle_control(GateRef state, Incoming& request);

// Compact JSON with content-type application/json.
Response json_reply(bhttp::status status, const json_util::json& value);
// {"error":<code>} with the code in the x-corvane-computer header as well.
Response refusal_reply(bhttp::status status, std::string_view code);
Response no_content();
// Seconds since 1970 (0 for a clock set before).
std::uint64_t unix_now() noexcept;

// The id of the phone whose key the request carries (noting that it was seen).
std::optional<std::string> authenticate_phone(GateState& state, const bhttp::request_header<>& head);

// Records a tunnel or bridge under its phone, then cuts it at once when the phone was
// removed or remote access paused meanwhile, so that none escapes a cut.
void register_tunnel(GateState& state, const std::string& phone_id, std::shared_ptr<TaskHandle> task);
void abort_tunnels(GateState& state, std::optional<std::string_view> phone_id);

// The head's bytes as written on the wire: status line, header names in lower case, a
// date when there is none, the framing given, and the blank line.
struct Framing {
    enum class Kind { none, length, chunked, until_close } kind = Kind::none;
    std::uint64_t length = 0;
    // Adds "connection: close", or "connection: keep-alive" for an HTTP/1.0 peer.
    bool close = false;
    bool keep_alive_header = false;
};
std::string serialize_head(const bhttp::response_header<>& head, const Framing& framing);

// Drops the hop-by-hop and framing headers of a request that is passed on, keeping
// `connection` and `upgrade` when it asks for an upgrade.
void strip_hop_by_hop(bhttp::request_header<>& head, bool upgrade);

}  // namespace corvane::gate::server
