// The gate's limit on the connections open at once, and the ending of open connections, in
// the order of ending, to give a newcomer a place or a request the memory it needs.
//
// Who touches what, from which thread. Each worker thread owns the connections it serves:
// its ConnectionLimit (its share of the limit, its order of ending, its part of the
// outsiders' account) and, for each connection, the socket, the account share, the ticket
// and the standing are read and written on that thread only. The accept loop hands a
// worker a bare descriptor, and the worker makes the socket, admits it and ends whom it
// must, there. A victim is ended by the one that chose it, on that same thread and at
// once: out of the order, its share seized, its socket closed, its place counted out; its
// coroutine finds every read and write failing when it next runs, and gives back the
// rest. No lock is taken and no connection is reached from another thread. What other
// threads may do: read the counts (`open`, `endable`: atomics written by the owner), take
// from and give back to the accounts' totals (atomics), and post a message to every worker
// (`Connections::cut`, a phone's removal). A tunnel or bridge that outlives its worker's
// loop gives its place back through that worker.
#pragma once

#include "gate/server/accounts.hpp"
#include "gate/server/connection_place.hpp"
#include "gate/server/ending_order.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gate::server {

// How many connections the gate serves at once. With the fixed cost of a connection at
// most 16 KiB, the gate at its limit holds its start (some 7 MiB), 64 MiB for these
// connections and the two accounts (64 MiB each): some 200 MiB at worst, whatever an
// outsider opens. Far above what the phones and the desktop of one computer open.
inline constexpr std::size_t kConnectionLimit = 4096;

// One open connection as its worker's limit knows it.
struct ConnectionTicket {
    // None before the connection takes up its place, once it is handed over, and once it
    // has gone.
    Endable* connection = nullptr;
    AccountShare* share = nullptr;
    Standing standing{};
    // Ended by the limit, or gone: out of the order for good.
    bool ended = false;
    // Whose key the request it serves, or the last one it served, carried (a paired phone's
    // id; empty for the control key); none while it reads a head that has not said so.
    std::optional<std::string> holder;
};

// One worker's share of the limit, and its connections' order of ending.
class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
public:
    // `outsiders`: the worker's part of the outsiders' account.
    ConnectionLimit(boost::asio::any_io_executor executor, std::size_t limit, MemoryAccount& outsiders,
                    std::size_t outsiders_part)
        : executor_(std::move(executor)), limit_(limit), outsiders_(outsiders_part, &outsiders) {}

    // A place for a newcomer, standing among the keyless in the order of arrival: at once
    // below the limit; at the limit, once the first in the order of ending is ended. None
    // when nobody can be ended: the newcomer is turned away.
    std::optional<ConnectionPlace> admit();

    // What a place asks of its limit (see ConnectionPlace).
    bool attach(ConnectionTicket& ticket, Endable* connection, AccountShare* share);
    void detach(ConnectionTicket& ticket);
    bool stand(ConnectionTicket& ticket, Tier tier);
    void mark(ConnectionTicket& ticket, std::optional<std::string_view> holder);
    bool reclaim(std::size_t need, const ConnectionTicket& asker);
    void release(ConnectionTicket& ticket) noexcept;

    // Ends every connection standing as `holder`'s: serving a request that carried its key,
    // or waiting for the next one after such a request.
    void cut(std::string_view holder);

    std::size_t open() const noexcept { return open_.load(std::memory_order_relaxed); }
    // How many could be ended now.
    std::size_t endable() const noexcept { return endable_.load(std::memory_order_relaxed); }
    std::size_t limit() const noexcept { return limit_; }
    const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
    MemoryAccount& outsiders() noexcept { return outsiders_; }

private:
    using Handle = std::shared_ptr<ConnectionTicket>;

    // Ends one that is out of the order now: its charge goes back, its socket is closed,
    // it is counted out.
    void end(ConnectionTicket& ticket) noexcept;
    void counted() noexcept { endable_.store(order_.endable(), std::memory_order_relaxed); }

    const boost::asio::any_io_executor executor_;
    const std::size_t limit_;
    MemoryAccount outsiders_;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> endable_{0};
    std::uint64_t since_ = 0;
    EndingOrder<Handle> order_;
};

// The gate's connections, spread over its workers: the limit and the outsiders' account
// split into a part for each, and what reaches all of them.
class Connections {
public:
    Connections(std::size_t limit, MemoryAccount& outsiders) noexcept : limit_(limit), outsiders_(outsiders) {}

    // The workers' limits, once for all: as many parts as there are workers, fewer when the
    // limit is smaller; their shares differ by one at most.
    std::vector<std::shared_ptr<ConnectionLimit>> spread_over(std::span<const boost::asio::any_io_executor> workers);

    // From any thread: every worker ends the connections standing as `holder`'s (see
    // ConnectionLimit::cut); those to come after it carry its key only if it comes back.
    void cut(std::string_view holder);

    // From any thread, each a moment's look.
    std::size_t open() const;
    std::size_t endable() const;
    std::size_t limit() const noexcept { return limit_; }

private:
    const std::size_t limit_;
    MemoryAccount& outsiders_;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<ConnectionLimit>> workers_;  // under the lock
};

}  // namespace corvane::gate::server
