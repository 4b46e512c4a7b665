/*
 * Connections are admitted and ended per worker through this file. A ConnectionPlace is a
 * connection's handle to a shared ticket in its worker's ConnectionLimit. The limit keeps tickets
 * in an order of tiers and arrival: it ends the first one when full, ends outsiders to win back
 * memory, and ends those marked with a cut holder. Connections splits the overall limit and the
 * outsiders' account over the workers and forwards cuts and counts to them. A place without a
 * limit does nothing, reports itself never ended and wins back no memory.
 */
#include "gate/server/connection_limit.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace corvane::gate::server {

ConnectionPlace& ConnectionPlace::operator=(ConnectionPlace&& other) noexcept {
    if (this != &other) {
        // The place's own ticket goes back first; otherwise it would stay counted with nobody to
        // release it.
        release();
        limit_ = std::move(other.limit_);
        ticket_ = std::move(other.ticket_);
        tier_ = other.tier_;
        keyed_ = other.keyed_;
    }
    return *this;
}

bool ConnectionPlace::attach(Endable* connection, AccountShare* share) {
    return !limit_ || limit_->attach(*ticket_, connection, share);
}

void ConnectionPlace::detach() {
    if (limit_) limit_->detach(*ticket_);
}

bool ConnectionPlace::stand(Tier tier) {
    if (limit_ && !limit_->stand(*ticket_, tier)) return false;
    tier_ = tier;
    return true;
}

bool ConnectionPlace::begin_request() {
    const bool was_keyed = std::exchange(keyed_, false);
    if (limit_) {
        // A holder marked by the previous request is dropped, so a later cut for that holder does
        // not end this connection.
        if (ticket_->ended) return false;
        ticket_->holder.reset();
    }
    // A connection that never stood elsewhere stands as of its arrival, earlier than its
    // first byte: that buys it nothing.
    return (tier_ == Tier::keyless && !was_keyed) || stand(Tier::keyless);
}

bool ConnectionPlace::keep() {
    // Already kept: it takes no fresh standing, so it keeps its place in the order and only
    // reports whether it was ended meanwhile.
    if (tier_ == Tier::kept) return !ended();
    return stand(Tier::kept);
}

bool ConnectionPlace::keep_keyed(std::optional<std::string_view> holder) {
    if (!keep()) return false;
    keyed_ = true;
    if (holder) mark(*holder);
    return true;
}

void ConnectionPlace::mark(std::string_view holder) {
    if (limit_) limit_->mark(*ticket_, holder);
}

bool ConnectionPlace::ended() const noexcept { return limit_ && ticket_->ended; }

bool ConnectionPlace::reclaim(std::size_t need) { return limit_ && limit_->reclaim(need, *ticket_); }

MemoryAccount* ConnectionPlace::outsiders() const noexcept { return limit_ ? &limit_->outsiders() : nullptr; }

void ConnectionPlace::release() noexcept {
    if (!limit_) return;
    // A tunnel's or bridge's place may be let go off its worker's thread (its task held
    // elsewhere when its worker stops): it goes back on that thread.
    auto limit = std::move(limit_);
    auto ticket = std::move(ticket_);
    const auto executor = limit->executor();
    // The lambda owns both the limit and the ticket, so they outlive the place. Dispatch runs it
    // at once when already on the worker's thread, and queues it otherwise.
    boost::asio::dispatch(executor,
                          [limit = std::move(limit), ticket = std::move(ticket)] { limit->release(*ticket); });
}

std::optional<ConnectionPlace> ConnectionLimit::admit() {
    // Full: the first in the order is ended to make room, so a limit of 100 with 100 open stays at
    // 100. An empty order refuses the newcomer.
    if (open() >= limit_) {
        auto chosen = order_.take_first();
        if (!chosen) return std::nullopt;
        end(**chosen);
    }
    auto ticket = std::make_shared<ConnectionTicket>();
    ticket->standing = {Tier::keyless, since_++};
    order_.enter(ticket->standing, ticket);
    counted();
    open_.fetch_add(1, std::memory_order_relaxed);
    return ConnectionPlace(shared_from_this(), std::move(ticket));
}

bool ConnectionLimit::attach(ConnectionTicket& ticket, Endable* connection, AccountShare* share) {
    if (ticket.ended) return false;
    ticket.connection = connection;
    ticket.share = share;
    return true;
}

void ConnectionLimit::detach(ConnectionTicket& ticket) {
    ticket.connection = nullptr;
    ticket.share = nullptr;
}

bool ConnectionLimit::stand(ConnectionTicket& ticket, Tier tier) {
    if (ticket.ended) return false;
    // Each move takes a fresh `since_`, so it goes behind those already standing in its new tier.
    const Standing to{tier, since_++};
    order_.move(ticket.standing, to);
    ticket.standing = to;
    counted();
    return true;
}

void ConnectionLimit::mark(ConnectionTicket& ticket, std::optional<std::string_view> holder) {
    if (holder) {
        ticket.holder.emplace(*holder);
    } else {
        ticket.holder.reset();
    }
}

bool ConnectionLimit::reclaim(std::size_t need, const ConnectionTicket& asker) {
    if (asker.ended) return false;
    // Only what outsiders hold on this worker's part of their account can come back there;
    // a phone's connection between requests holds nothing on it, and may begin a request
    // at any moment: it is never ended for memory.
    const auto charge_of = [this](const Handle& one) -> std::size_t {
        // Detached connections, keyed ones and shares on another account count for nothing toward
        // `need`.
        if (!one->share || one->standing.tier == Tier::keyed || !one->share->charged_to(outsiders_)) return 0;
        return one->share->held();
    };
    const auto chosen = order_.take_for(need, charge_of, asker.standing);
    for (const auto& one : chosen) end(*one);
    counted();
    // True when anyone was ended, even if they held less than `need`; the caller retries its hold
    // and asks again.
    return !chosen.empty();
}

void ConnectionLimit::release(ConnectionTicket& ticket) noexcept {
    // A ticket ended by `end` was already taken from the order and counted out; releasing it again
    // would count it twice.
    if (ticket.ended) return;
    ticket.ended = true;
    order_.leave(ticket.standing);
    counted();
    ticket.connection = nullptr;
    ticket.share = nullptr;
    open_.fetch_sub(1, std::memory_order_relaxed);
}

void ConnectionLimit::cut(std::string_view holder) {
    if (holder.empty()) return;
    const auto chosen = order_.take_if([holder](const Handle& one) { return one->holder == holder; });
    for (const auto& one : chosen) end(*one);
    counted();
}

void ConnectionLimit::end(ConnectionTicket& ticket) noexcept {
    ticket.ended = true;
    // The seized share makes this connection's own holds refuse to end others while it goes down.
    if (ticket.share) ticket.share->seize();
    // The pointer is cleared before `end_now`, so a second ending of the same ticket reaches no
    // connection.
    if (auto* const connection = std::exchange(ticket.connection, nullptr)) connection->end_now();
    ticket.share = nullptr;
    open_.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<std::shared_ptr<ConnectionLimit>> Connections::spread_over(
    std::span<const boost::asio::any_io_executor> workers) {
    const std::lock_guard guard(lock_);
    // Only the first call with workers builds the parts; later calls return them unchanged.
    if (workers_.empty() && !workers.empty()) {
        const std::size_t parts = std::max<std::size_t>(1, std::min(workers.size(), limit_));
        for (std::size_t i = 0; i < parts; ++i) {
            // The remainder goes to the first parts: a limit of 10 over 4 workers gives 3, 3, 2,
            // 2. The account is split the same way.
            const std::size_t share = limit_ / parts + (i < limit_ % parts ? 1 : 0);
            const std::size_t account = outsiders_.total() / parts + (i < outsiders_.total() % parts ? 1 : 0);
            workers_.push_back(std::make_shared<ConnectionLimit>(workers[i], share, outsiders_, account));
        }
    }
    return workers_;
}

void Connections::cut(std::string_view holder) {
    if (holder.empty()) return;
    const std::lock_guard guard(lock_);
    for (const auto& worker : workers_) {
        // The holder is copied, since the view may not outlive the posted task; each worker cuts
        // on its own thread.
        boost::asio::post(worker->executor(), [worker, holder = std::string(holder)] { worker->cut(holder); });
    }
}

std::size_t Connections::open() const {
    const std::lock_guard guard(lock_);
    std::size_t count = 0;
    for (const auto& worker : workers_) count += worker->open();
    return count;
}

std::size_t Connections::endable() const {
    const std::lock_guard guard(lock_);
    std::size_t count = 0;
    for (const auto& worker : workers_) count += worker->endable();
    return count;
}

}  // namespace corvane::gate::server
