// Reading a request's body on the connection that received it: the request as the site
// sees it, and what its body's read leaves for the connection.
#pragma once

#include "gate/server/connection.hpp"
#include "gate/server/http.hpp"
#include "gate/server/incoming.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::gate::server {

// What a request left unread is read and dropped when it is this small; a larger rest
// closes the connection after the answer instead.
inline constexpr std::uint64_t kDrainLimit = 64 * 1024;

// How a request's body read ended the exchange, when it did: the peer's end (or a failed
// connection), framing that cannot be read, or no room for it on the connection's account.
enum class BodyEnd { none, peer_gone, malformed, no_room };

// One request of a connection, with its body still on the socket.
//
// A body is read through the connection's read buffer at its starting room: a chunk-size
// line, its extensions and the trailer lines must each fit there whole, and one that does
// not is malformed. The body's bytes go into memory as they arrive, never sized by what
// the head announces, and while the connection waits for them it holds no read buffer.
// What it holds while it waits, and the body once read, are charged to the connection's
// account with its head (`head_cost`), until the connection settles after the answer.
class ConnectionRequest final : public Incoming {
public:
    // The connection's parser holds the request's head, `head_cost` as charged.
    ConnectionRequest(Connection& connection, std::size_t head_cost)
        : socket_(connection.socket),
          buffer_(connection.buffer),
          parser_(*connection.parser),
          lookout_(connection.lookout),
          memory_(connection.memory),
          place_(connection.place),
          head_cost_(head_cost) {}

    bhttp::request_header<>& head() override { return parser_.head(); }
    // A phone's or the control key's body is not the outsiders' to hold.
    void key_known(std::string_view holder) override;
    Keeping keep_place(const std::function<bool()>& may_wait) override {
        // Nothing else runs on the connection's thread until this returns: nobody can end
        // it between the asking and the keeping.
        if (place_.ended()) return Keeping::ended;
        if (!may_wait()) return Keeping::refused;
        return place_.keep() ? Keeping::kept : Keeping::ended;
    }

    bool body_pending() const override { return !parser_.is_done(); }

    asio::awaitable<Result<std::string>> read_body(std::size_t limit) override;

    Departure& watch_departure() override { return lookout_.watch(); }

    void end_watch() override { lookout_.end_watch(); }

    bool peer_gone() const override;

    // How the body's read ended the exchange, if it did.
    BodyEnd body_end() const noexcept { return body_end_; }

    // Reads and drops what is left of the body, when it is small; false when the
    // connection cannot carry another request.
    asio::awaitable<bool> drain();

    // Whether another request may follow this one's answer on the connection.
    bool reusable() const;

private:
    std::unexpected<Error> ended(BodyEnd end, std::string_view why);

    // Reads the body to its end, into `out` (up to one byte past `limit`, which tells that
    // it is too large) or, without one, nowhere.
    asio::awaitable<BodyEnd> consume_body(std::string* out, std::size_t limit);

    // Runs what the read buffer holds through the parser, the body's bytes into `out`.
    boost::system::error_code take_buffered(std::string* out, std::size_t limit);

    // Adds what the peer sent next to the read buffer; waits for it without the buffer
    // when nothing is there yet, after charging what the wait holds (`out` so far among
    // it). Ends the read at the peer's end, the connection's failure, or no room.
    asio::awaitable<BodyEnd> read_more(const std::string* out);

    // What the connection holds with `out` as the body so far.
    Holding holding(const std::string* out) const;
    // Charges that; false when the connection's account has no room for it even without
    // the read buffer's empty room.
    bool hold(const std::string* out);

    // A client that asked to be told before it sends its body is told so now.
    asio::awaitable<bool> send_continue();

    tcp::socket& socket_;
    ReadBuffer& buffer_;
    RequestParser& parser_;
    Lookout& lookout_;
    ConnectionMemory& memory_;
    ConnectionPlace& place_;
    std::size_t head_cost_;
    bool continued_ = false;
    BodyEnd body_end_ = BodyEnd::none;
};

}  // namespace corvane::gate::server
