// One open connection's place under the gate's connection limit, and its standing in the
// order in which the gate ends connections to make room.
#pragma once

#include "gate/server/ending_order.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace corvane::gate::server {

class AccountShare;
class ConnectionLimit;
struct ConnectionTicket;

// One open connection's place under the limit, from its admission until it goes: with its
// socket when it ends, or with its tunnel or bridge after an upgrade. While it stands in
// the order, the limit may end it to make room; every change of standing answers false
// once it was chosen to end (its socket is shut, and it ends at its next read or write).
class ConnectionPlace {
public:
    ConnectionPlace() = default;
    ConnectionPlace(std::shared_ptr<ConnectionLimit> limit, std::shared_ptr<ConnectionTicket> ticket) noexcept
        : limit_(std::move(limit)), ticket_(std::move(ticket)) {}
    ConnectionPlace(ConnectionPlace&&) noexcept = default;
    // Gives back the place it holds and takes the other's.
    ConnectionPlace& operator=(ConnectionPlace&& other) noexcept;
    ~ConnectionPlace() { release(); }

    // The connection's thread takes up its place: the socket the limit shuts to end it,
    // and the share it empties then. False when it was ended before.
    bool attach(boost::asio::ip::tcp::socket* socket, AccountShare* share);
    // The socket is handed over (an upgrade): the place goes with it, the limit no longer
    // reaches either.
    void detach();
    // It stands in `tier` from now on, behind those already there.
    bool stand(Tier tier);
    // It is kept while its request is served; with `holder`, the request carried that
    // holder's key (a paired phone's id; empty for the control key), and the connection is
    // cut when the holder is removed, until its next keyed request says whose it is.
    bool keep(std::optional<std::string_view> holder = std::nullopt);
    // Its request is answered: one kept while it stood among the keyed is idle again.
    // False once it was chosen to end.
    bool settle_keyed();
    // Where it stands now (a newcomer among the keyless).
    Tier tier() const noexcept { return tier_; }
    // Its request carried the key of `holder` (see keep).
    void mark(std::string_view holder);
    // Ends others, in the order of ending, until `need` bytes of the outsiders' account
    // come back; false, ending nobody, when they don't hold that much.
    bool reclaim(std::size_t need);
    // Gives the place back now; nothing once it has.
    void release() noexcept;

private:
    std::shared_ptr<ConnectionLimit> limit_;
    std::shared_ptr<ConnectionTicket> ticket_;
    Tier tier_ = Tier::keyless;
};

}  // namespace corvane::gate::server
