// The vocabulary that the gate's connection serving, its router and its forwarding share.
#pragma once

#include "error.hpp"
#include "gate/server/connection_place.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::gate {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

}  // namespace corvane::gate

namespace corvane::gate::server {

// Awaits an operation and hands its error back beside its result: the gate decides on
// each error where it happens instead of unwinding through an exception.
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// A connection after a 101 answer: the raw stream and any bytes already read past the
// request or answer head, which belong to the upgraded protocol; a phone's, with its place
// under the gate's connection limit, kept for as long as its stream lives.
struct Upgraded {
    tcp::socket socket;
    beast::flat_buffer leftover;
    ConnectionPlace place{};
};

// An answer body that arrives while it is being passed on (the engine's answers): it is
// never held whole.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The body's length when its sender announced it; none for a chunked or
    // close-delimited body.
    virtual std::optional<std::uint64_t> content_length() const = 0;
    // Fills `into` with the next bytes; answers 0 at the end of the body, an error when the
    // sender failed before the end.
    virtual asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer into) = 0;
    // The same when the next bytes (or the end) are here already; nothing when `read` would
    // wait. A body that arrived with its head is then passed on without a coroutine's cost.
    virtual std::optional<Result<std::size_t>> read_now(asio::mutable_buffer) { return std::nullopt; }
};

// A phone leaving while the gate works on its behalf. Operations bound to `slot()` are
// cancelled the moment it leaves, and `left()` stays true from then on, for the moments
// between operations when none is there to cancel.
class Departure {
public:
    asio::cancellation_slot slot() noexcept { return signal_.slot(); }
    bool left() const noexcept { return left_; }
    void mark_left() {
        left_ = true;
        signal_.emit(asio::cancellation_type::terminal);
    }
    void reset() noexcept { left_ = false; }

private:
    asio::cancellation_signal signal_;
    bool left_ = false;
};

inline constexpr std::string_view kPhoneLeft = "The phone went away.";

// One answer of the gate. Header names are written in lower case whatever case they
// were stored in.
struct Response {
    bhttp::response_header<> head;
    // The body when `stream` is empty.
    std::string body;
    // A body of the program's own constant bytes (the viewer page), written from where it
    // lies, in place of an empty `body`.
    std::string_view fixed_body;
    std::unique_ptr<BodySource> stream;
    // For a 101 answer: receives the phone's connection once the answer has been written.
    std::function<void(Upgraded)> on_upgrade;
};

}  // namespace corvane::gate::server
