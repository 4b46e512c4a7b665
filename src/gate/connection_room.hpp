// The gate's room for connections: a limit of its own on how many are open at once, and
// the making of room, for a newcomer or for memory, by ending keyless connections that
// wait for the rest of a request.
#pragma once

#include "gate/accounts.hpp"
#include "gate/waiting_list.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane::gate {

// How many connections the gate serves at once. With the fixed cost of a connection at
// most 16 KiB, the gate at its limit holds its start (some 7 MiB), 64 MiB for these
// connections and the two accounts (64 MiB each): some 200 MiB at worst, whatever an
// outsider opens. Far above what the phones and the desktop of one computer open.
inline constexpr std::size_t kConnectionLimit = 4096;

// What an asker on another thread needs to end a waiting connection. The socket is
// touched only on its executor; the share only by an asker holding the list's lock while
// the connection is in the list, which it never touches then.
struct WaitTicket {
    boost::asio::any_io_executor executor;
    boost::asio::ip::tcp::socket* socket = nullptr;  // none once the connection has ended
    AccountShare* share = nullptr;  // none until the connection's thread takes it up
};

class ConnectionRoom;

// One open connection's place under the limit, given back when it goes (with the socket
// of an upgraded connection, once its tunnel or bridge ends).
class ConnectionPlace {
public:
    ConnectionPlace() = default;
    ConnectionPlace(std::shared_ptr<ConnectionRoom> room, std::shared_ptr<WaitTicket> ticket,
                    WaitingPlace entered) noexcept
        : room_(std::move(room)), ticket_(std::move(ticket)), entered_(entered) {}
    ConnectionPlace(ConnectionPlace&&) noexcept = default;
    ConnectionPlace& operator=(ConnectionPlace&& other) noexcept;
    ~ConnectionPlace();

    // The newcomer waits among those that may be ended from the moment it is admitted,
    // before its own thread has taken it up: a burst of newcomers can make room among
    // themselves. It stands behind everyone its thread has looked at, who have waited.
    const std::shared_ptr<WaitTicket>& ticket() const noexcept { return ticket_; }
    WaitingPlace entered() const noexcept { return entered_; }

private:
    std::shared_ptr<ConnectionRoom> room_;
    std::shared_ptr<WaitTicket> ticket_;
    WaitingPlace entered_;
};

class ConnectionRoom : public std::enable_shared_from_this<ConnectionRoom> {
public:
    explicit ConnectionRoom(std::size_t limit) noexcept : limit_(limit) {}

    // A place for a newcomer: at once below the limit; at the limit, once the connection
    // that has waited longest without a key (those that sent nothing first, newcomers not
    // looked at yet last) is ended.
    // None when nobody can be ended: the newcomer is turned away.
    std::optional<ConnectionPlace> admit(const boost::asio::any_io_executor& executor);

    // The connection's thread takes up its ticket: its socket and share from now on.
    void attach(WaitTicket& ticket, boost::asio::ip::tcp::socket* socket, AccountShare* share);

    // When a waiting connection began to wait for its request: its place in the order.
    std::uint64_t next_since() noexcept { return since_.fetch_add(1, std::memory_order_relaxed); }

    void enter(WaitingPlace place, std::size_t charge, std::shared_ptr<WaitTicket> ticket);
    // False when the connection was chosen to end while it waited: it ends, and what it
    // held on the outsiders' account was given back already.
    bool leave(WaitingPlace place);

    // Ends waiting connections that hold `need` bytes of the outsiders' account, oldest
    // first, and gives their charge back at once; false, ending nobody, when all of them
    // together do not hold that much.
    //
    // Their charge is given back here rather than when they end, on their own threads, so
    // that the asker goes on at once, without a wait that one more asker could join, and
    // takes the room before anyone else learns of it only by chance: each victim's charge
    // is given back exactly once (it is out of the list, and its share holds nothing), and
    // what the account counts never exceeds it. What the victims still hold until their
    // threads end them (moments later) is counted nowhere; it is bounded by the account,
    // as each can be chosen only once.
    bool make_room(std::size_t need);

    std::size_t open() const noexcept { return open_.load(std::memory_order_relaxed); }
    std::size_t waiting() const;
    std::size_t limit() const noexcept { return limit_; }

private:
    friend class ConnectionPlace;

    // Posts the end of the chosen connection to its own thread.
    static void end(const std::shared_ptr<WaitTicket>& ticket);

    const std::size_t limit_;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::uint64_t> since_{0};
    mutable std::mutex lock_;
    WaitingList<std::shared_ptr<WaitTicket>> list_;
};

}  // namespace corvane::gate
