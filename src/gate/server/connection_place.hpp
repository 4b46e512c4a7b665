// One open connection's place under the gate's connection limit, and its standing in the
// order in which the gate ends connections to make room.
#pragma once

#include "gate/server/ending_order.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace corvane::gate::server {

class AccountShare;
class ConnectionLimit;
class MemoryAccount;
struct ConnectionTicket;

// What the limit ends a connection by, on the connection's own thread: its socket is closed
// there and then, so that its descriptor is free at once, and whatever the connection was
// waiting for ends with an error when it next runs.
class Endable {
public:
    virtual void end_now() noexcept = 0;

protected:
    ~Endable() = default;
};

// One open connection's place under its worker's share of the limit, from its admission
// until it goes: with its socket when it ends, or with its tunnel or bridge after an
// upgrade. While it stands in the order, its worker's limit may end it to make room; every
// change of standing answers false once it was ended. Used on its worker's thread only,
// but for the release of a tunnel's or bridge's place, which goes to that thread.
class ConnectionPlace {
public:
    ConnectionPlace() = default;
    ConnectionPlace(std::shared_ptr<ConnectionLimit> limit, std::shared_ptr<ConnectionTicket> ticket) noexcept
        : limit_(std::move(limit)), ticket_(std::move(ticket)) {}
    ConnectionPlace(ConnectionPlace&& other) noexcept
        : limit_(std::move(other.limit_)),
          ticket_(std::move(other.ticket_)),
          tier_(other.tier_),
          keyed_(other.keyed_) {}
    // Gives back the place it holds and takes the other's.
    ConnectionPlace& operator=(ConnectionPlace&& other) noexcept;
    ~ConnectionPlace() { release(); }

    // The connection takes up its place: what the limit ends it by, and the share it
    // empties then. False when it was ended before.
    bool attach(Endable* connection, AccountShare* share);
    // The socket is handed over (an upgrade): the place goes with it, the limit no longer
    // reaches either.
    void detach();
    // It stands in `tier` from now on, behind those already there.
    bool stand(Tier tier);
    // Its next request begins: from its first byte it stands among the keyless, as of
    // now, and belongs to no one, whatever the requests before it carried.
    bool begin_request();
    // It is kept while its request is served: a pairing waiting for consent, or a tunnel
    // from now on.
    bool keep();
    // The same for a request that carries a key the gate knows; with `holder`, whose key
    // it is (a paired phone's id; empty for the control key): the holder's removal ends
    // the connection while it serves that request and while it waits for its next one.
    bool keep_keyed(std::optional<std::string_view> holder);
    // The request it keeps carries `holder`'s key (see keep_keyed).
    void mark(std::string_view holder);
    // Whether its request (between requests: its last one) carried a key the gate knows.
    bool keyed() const noexcept { return keyed_; }
    Tier tier() const noexcept { return tier_; }
    // Whether its limit ended it.
    bool ended() const noexcept;
    // Ends others of its worker, in the order of ending, until `need` bytes of the
    // outsiders' account come back; false, ending nobody, when they don't hold that much.
    bool reclaim(std::size_t need);
    // Its worker's part of the outsiders' account; none under no limit.
    MemoryAccount* outsiders() const noexcept;
    // Gives the place back now; nothing once it has.
    void release() noexcept;

private:
    std::shared_ptr<ConnectionLimit> limit_;
    std::shared_ptr<ConnectionTicket> ticket_;
    Tier tier_ = Tier::keyless;
    bool keyed_ = false;
};

}  // namespace corvane::gate::server
