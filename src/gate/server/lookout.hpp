// The connection's one read of its phone between requests.
#pragma once

#include "gate/server/http.hpp"
#include "gate/server/request_parser.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace corvane::gate::server {

// The connection's one read of its phone between requests. Armed when a request is
// forwarded, it tells of the phone leaving while the engine takes its time; it stays armed
// past the answer and is then the wait for the next request. It reads, rather than waits
// for readiness: a wait costs the poller a change of its interest list each time, while a
// read is queued without one, and the bytes it brings are the next request's, read once.
// Once a read has seen the phone's end or a failure, the socket is never read again: a
// read that met the end leaves the socket to the poller's next word, and none follows an
// end, so a read after it could wait for good. Bytes that land while the engine works are
// kept for the next request, and the phone's end behind them is still watched for.
class Lookout {
public:
    explicit Lookout(tcp::socket& socket) : socket_(socket) {}
    ~Lookout() { call_off(); }
    Lookout(const Lookout&) = delete;
    Lookout& operator=(const Lookout&) = delete;

    // The departure is marked when the phone closes its side or the connection fails,
    // until `end_watch`; at once when either was seen before.
    Departure& watch();

    // Whether the phone's end or a failure was seen: nothing more comes from the connection.
    bool ended() const noexcept;

    void end_watch() noexcept;

    // Until the phone has sent something (then in `deliver`), closed or failed.
    asio::awaitable<boost::system::error_code> readable();

    // Before anything else reads the socket: a read still out is called back, so that what
    // it took (waiting in `deliver`) keeps its place ahead of what comes after it.
    asio::awaitable<void> settle();

    // Appends what the read took to the connection's buffer.
    void deliver(ReadBuffer& buffer);

    // Before the socket is handed over or closed: a read that ends later looks at nothing.
    void call_off() noexcept;

    // Closes the socket now, from outside the connection's own course (its limit ending
    // it): the read that is out ends, a departure watched is marked, and the socket is
    // never looked at again, whatever number its descriptor comes back with.
    void close_now() noexcept;

private:
    struct State;
    struct Woken;
    State& held();

    tcp::socket& socket_;
    std::shared_ptr<State> state_;
};

}  // namespace corvane::gate::server
