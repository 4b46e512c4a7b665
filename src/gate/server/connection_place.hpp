// One open connection's place under the gate's connection limit (given back by the limit,
// connection_limit.cpp).
#pragma once

#include "gate/server/waiting_list.hpp"

#include <memory>
#include <utility>

namespace corvane::gate::server {

class ConnectionLimit;
struct WaitTicket;

// One open connection's place under the limit, given back when it goes (with the socket
// of an upgraded connection, once its tunnel or bridge ends).
class ConnectionPlace {
public:
    ConnectionPlace() = default;
    ConnectionPlace(std::shared_ptr<ConnectionLimit> limit, std::shared_ptr<WaitTicket> ticket,
                    WaitingPlace entered) noexcept
        : limit_(std::move(limit)), ticket_(std::move(ticket)), entered_(entered) {}
    ConnectionPlace(ConnectionPlace&&) noexcept = default;
    // Gives back the place it holds and takes the other's.
    ConnectionPlace& operator=(ConnectionPlace&& other) noexcept;
    ~ConnectionPlace() { release(); }

    // Gives the place back now; nothing once it has.
    void release() noexcept;

    // The newcomer waits among those that may be ended from the moment it is admitted,
    // before its own thread has taken it up: a burst of newcomers can make room among
    // themselves. It stands behind everyone its thread has looked at, who have waited.
    const std::shared_ptr<WaitTicket>& ticket() const noexcept { return ticket_; }
    WaitingPlace entered() const noexcept { return entered_; }

private:
    std::shared_ptr<ConnectionLimit> limit_;
    std::shared_ptr<WaitTicket> ticket_;
    WaitingPlace entered_;
};

}  // namespace corvane::gate::server
