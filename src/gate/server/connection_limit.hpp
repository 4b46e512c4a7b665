// The gate's limit on the connections open at once, and the ending of keyless connections
// that wait for the rest of a request, to give a newcomer a place or the outsiders' account
// the memory a request needs.
#pragma once

#include "gate/server/accounts.hpp"
#include "gate/server/connection_place.hpp"
#include "gate/server/waiting_list.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane::gate::server {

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

class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
public:
    explicit ConnectionLimit(std::size_t limit) noexcept : limit_(limit) {}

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
    bool end_for_memory(std::size_t need);

    std::size_t open() const noexcept { return open_.load(std::memory_order_relaxed); }
    std::size_t waiting() const;
    std::size_t limit() const noexcept { return limit_; }

    // A place goes back: its connection has ended, or its tunnel or bridge.
    void give_back_place() noexcept { open_.fetch_sub(1, std::memory_order_relaxed); }

private:
    // Posts the end of the chosen connection to its own thread.
    static void end(const std::shared_ptr<WaitTicket>& ticket);

    const std::size_t limit_;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::uint64_t> since_{0};
    mutable std::mutex lock_;
    WaitingList<std::shared_ptr<WaitTicket>> list_;
};

}  // namespace corvane::gate::server
