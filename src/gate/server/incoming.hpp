// One request as the gate's handlers see it: the contract between the connection that
// received it and the router, the pairing request and the control API that answer it.
#pragma once

#include "error.hpp"
#include "gate/server/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::gate::server {

// Request bodies held in memory: the pairing request and the control API are small;
// a forwarded body must fit whole because it may be sent to the engine twice.
inline constexpr std::size_t kSmallBodyLimit = 16 * 1024;
inline constexpr std::size_t kForwardBodyLimit = 64 * 1024 * 1024;

// A body over the limit is refused with ErrorKind::too_large; any other failure's text
// says why reading failed.
inline Error body_too_large() { return Error("The body is larger than its limit.", ErrorKind::too_large); }

// The head as received and the body still on the connection, read only when a handler
// needs it.
class Incoming {
public:
    virtual ~Incoming() = default;
    virtual bhttp::request_header<>& head() = 0;
    // Whether any of the body is still to be read (none for most requests).
    virtual bool body_pending() const = 0;
    // The whole body, when it holds at most `limit` bytes.
    virtual asio::awaitable<Result<std::string>> read_body(std::size_t limit) = 0;
    // Whether the peer has closed its side (a quick look that reads nothing).
    virtual bool peer_gone() const = 0;
    // Watches the peer while nothing else reads from the connection: the departure is
    // marked when the peer closes its side or the connection fails, until `end_watch`.
    virtual Departure& watch_departure() = 0;
    virtual void end_watch() = 0;
    // The handler found a key the gate knows on the request (a paired phone's, whose id is
    // `holder`, or the control key, with none): what the connection holds for it is not
    // the outsiders' to count, it is not ended to make room while the request is served,
    // and the holder's removal ends it while it serves this request or waits for its next
    // one (see ConnectionLimit::cut).
    virtual void key_known(std::string_view holder) = 0;
    // The request would wait for what only the site can end (the person's consent to a
    // pairing), if `may_wait` allows it: its connection then keeps its place until its
    // answer, never ended to make room meanwhile. `may_wait` is asked only while the
    // connection still stands, in one step with the keeping, so that what it uses up (a
    // pairing code) is never used up by a request that is then ended.
    enum class Keeping { kept, refused, ended };
    virtual Keeping keep_place(const std::function<bool()>& may_wait) = 0;
};

}  // namespace corvane::gate::server
