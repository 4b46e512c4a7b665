// The gate's limit on the connections open at once, and the ending of open connections, in
// the order of ending, to give a newcomer a place or the outsiders' account the memory a
// request needs.
#pragma once

#include "gate/server/accounts.hpp"
#include "gate/server/connection_place.hpp"
#include "gate/server/ending_order.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::gate::server {

// How many connections the gate serves at once. With the fixed cost of a connection at
// most 16 KiB, the gate at its limit holds its start (some 7 MiB), 64 MiB for these
// connections and the two accounts (64 MiB each): some 200 MiB at worst, whatever an
// outsider opens. Far above what the phones and the desktop of one computer open.
inline constexpr std::size_t kConnectionLimit = 4096;

// One open connection as the limit knows it: what an asker on another thread needs to
// end it, and where it stands. Guarded by the limit's lock; the socket is touched only on
// the connection's own executor, where its end is posted.
struct ConnectionTicket {
    explicit ConnectionTicket(boost::asio::any_io_executor on) : executor(std::move(on)) {}

    const boost::asio::any_io_executor executor;
    // None before the connection's thread takes it up, once it is handed over, and once
    // it has gone.
    std::atomic<boost::asio::ip::tcp::socket*> socket{nullptr};
    AccountShare* share = nullptr;
    Standing standing{};
    // Idle; serving a keyed request while it stands among the keyed; or chosen to end, cut,
    // or gone: out of the order for good. Changed under the limit's lock, but for idle to
    // serving and back, which the connection's own thread does without it (see
    // ConnectionLimit::serve_keyed); a chooser takes only an idle one.
    enum class State : std::uint8_t { idle, serving, ended };
    std::atomic<State> state{State::idle};
    bool ended() const noexcept { return state.load(std::memory_order_acquire) == State::ended; }
    // Who holds the key its last keyed request carried (a paired phone's id; empty for the
    // control key), so that the holder's removal cuts it. Many phones' requests may come
    // one after another on one connection of the tunnel's: only the last one's counts.
    std::string holder;
};

class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
public:
    explicit ConnectionLimit(std::size_t limit) noexcept : limit_(limit) {}

    // A place for a newcomer, standing among the keyless in the order of arrival: at once
    // below the limit; at the limit, once the first in the order of ending is ended. None
    // when nobody can be ended: the newcomer is turned away.
    std::optional<ConnectionPlace> admit(const boost::asio::any_io_executor& executor);

    // What a place asks of the limit for its connection (see ConnectionPlace).
    bool attach(ConnectionTicket& ticket, boost::asio::ip::tcp::socket* socket, AccountShare* share);
    void detach(ConnectionTicket& ticket);
    bool stand(ConnectionTicket& ticket, Tier tier, std::optional<std::string_view> holder = std::nullopt);
    // A phone's kept-alive connection takes no lock for each request: standing among the
    // keyed, one whose next request carries the same holder's key is marked as serving it,
    // and no chooser takes it until it is idle again. False when it was chosen first, or
    // the holder is another (which `stand` records).
    static bool serve_keyed(ConnectionTicket& ticket, std::string_view holder) noexcept;
    // Its keyed request is answered; false once it was chosen to end or cut.
    static bool settle_keyed(ConnectionTicket& ticket) noexcept;
    void mark(ConnectionTicket& ticket, std::string_view holder);
    bool reclaim(std::size_t need, const ConnectionTicket& asker);
    void release(ConnectionTicket& ticket) noexcept;

    // Ends every connection that carried `holder`'s key, whatever it is doing: the holder
    // may no longer pass.
    void cut(std::string_view holder);

    std::size_t open() const noexcept { return open_.load(std::memory_order_relaxed); }
    // How many could be ended now.
    std::size_t endable() const;
    std::size_t limit() const noexcept { return limit_; }

private:
    using Handle = std::shared_ptr<ConnectionTicket>;

    // Under the lock: takes the chosen out for good and gives back what it held on its
    // account at once, so that the asker goes on at once, without a wait that one more
    // asker could join, and takes the memory before anyone else learns of it only by
    // chance. Each charge is given back once (a seized share holds nothing from then on);
    // what the chosen still hold until their threads end them (moments later) is counted
    // nowhere, and bounded by the account, as each can be chosen only once.
    static void choose(ConnectionTicket& ticket) noexcept;
    // Whether the one at the head of the order may be chosen: not while its keyed request
    // is served. It is then chosen for good.
    static bool claim(ConnectionTicket& ticket) noexcept;
    // Then, without the lock: shuts the chosen one's socket on its own thread. Whatever it
    // is doing, its next read or write fails and it ends, giving its place back.
    static void end(const Handle& ticket);

    std::uint64_t next_since() noexcept { return since_++; }

    const std::size_t limit_;
    std::atomic<std::size_t> open_{0};
    mutable std::mutex lock_;
    std::uint64_t since_ = 0;  // under the lock
    EndingOrder<Handle> order_;
};

}  // namespace corvane::gate::server
