#include "gate/server/connection_limit.hpp"

#include <boost/asio/post.hpp>

#include <vector>

namespace corvane::gate::server {

ConnectionPlace& ConnectionPlace::operator=(ConnectionPlace&& other) noexcept {
    if (this != &other) {
        release();
        limit_ = std::move(other.limit_);
        ticket_ = std::move(other.ticket_);
        tier_ = other.tier_;
    }
    return *this;
}

bool ConnectionPlace::attach(boost::asio::ip::tcp::socket* socket, AccountShare* share) {
    return !limit_ || limit_->attach(*ticket_, socket, share);
}

void ConnectionPlace::detach() {
    if (limit_) limit_->detach(*ticket_);
}

bool ConnectionPlace::stand(Tier tier) {
    if (limit_ && !limit_->stand(*ticket_, tier)) return false;
    tier_ = tier;
    return true;
}

bool ConnectionPlace::keep(std::optional<std::string_view> holder) {
    if (limit_ && tier_ == Tier::keyed && holder && ConnectionLimit::serve_keyed(*ticket_, *holder)) return true;
    if (limit_ && !limit_->stand(*ticket_, Tier::kept, holder)) return false;
    tier_ = Tier::kept;
    return true;
}

bool ConnectionPlace::settle_keyed() { return !limit_ || ConnectionLimit::settle_keyed(*ticket_); }

void ConnectionPlace::mark(std::string_view holder) {
    if (limit_) limit_->mark(*ticket_, holder);
}

bool ConnectionPlace::reclaim(std::size_t need) { return limit_ && limit_->reclaim(need, *ticket_); }

void ConnectionPlace::release() noexcept {
    if (!limit_) return;
    limit_->release(*ticket_);
    limit_.reset();
    ticket_.reset();
}

std::optional<ConnectionPlace> ConnectionLimit::admit(const boost::asio::any_io_executor& executor) {
    auto ticket = std::make_shared<ConnectionTicket>(executor);
    std::optional<Handle> chosen;
    {
        const std::lock_guard guard(lock_);
        if (open_.load(std::memory_order_relaxed) >= limit_) {
            chosen = order_.take_first([](const Handle& one) { return claim(*one); });
            if (!chosen) return std::nullopt;
            choose(**chosen);
        }
        ticket->standing = {Tier::keyless, next_since()};
        order_.enter(ticket->standing, ticket);
        // Counted here, on the accepting thread, before the connection reaches its own:
        // the next newcomer sees it. The ended one leaves the count when its thread ends it.
        open_.fetch_add(1, std::memory_order_relaxed);
    }
    if (chosen) end(*chosen);
    return ConnectionPlace(shared_from_this(), std::move(ticket));
}

bool ConnectionLimit::attach(ConnectionTicket& ticket, boost::asio::ip::tcp::socket* socket, AccountShare* share) {
    const std::lock_guard guard(lock_);
    if (ticket.ended()) return false;
    ticket.socket.store(socket, std::memory_order_relaxed);
    ticket.share = share;
    return true;
}

void ConnectionLimit::detach(ConnectionTicket& ticket) {
    const std::lock_guard guard(lock_);
    ticket.socket.store(nullptr, std::memory_order_relaxed);
    ticket.share = nullptr;
}

bool ConnectionLimit::stand(ConnectionTicket& ticket, Tier tier, std::optional<std::string_view> holder) {
    const std::lock_guard guard(lock_);
    if (ticket.ended()) return false;
    // A request served without the lock is over once its connection stands elsewhere.
    settle_keyed(ticket);
    const Standing to{tier, next_since()};
    order_.move(ticket.standing, to);
    ticket.standing = to;
    if (holder && ticket.holder != *holder) ticket.holder = *holder;
    return true;
}

bool ConnectionLimit::serve_keyed(ConnectionTicket& ticket, std::string_view holder) noexcept {
    // Only the connection's own thread writes its holder.
    if (ticket.holder != holder) return false;
    auto idle = ConnectionTicket::State::idle;
    return ticket.state.compare_exchange_strong(idle, ConnectionTicket::State::serving, std::memory_order_acq_rel);
}

bool ConnectionLimit::settle_keyed(ConnectionTicket& ticket) noexcept {
    auto serving = ConnectionTicket::State::serving;
    ticket.state.compare_exchange_strong(serving, ConnectionTicket::State::idle, std::memory_order_acq_rel);
    return !ticket.ended();
}

void ConnectionLimit::mark(ConnectionTicket& ticket, std::string_view holder) {
    const std::lock_guard guard(lock_);
    if (ticket.holder != holder) ticket.holder = holder;
}

bool ConnectionLimit::reclaim(std::size_t need, const ConnectionTicket& asker) {
    std::vector<Handle> chosen;
    {
        const std::lock_guard guard(lock_);
        if (asker.ended()) return false;
        // The keyed between requests hold nothing on the outsiders' account, and one of
        // them may begin a request at any moment: they are never chosen for memory.
        chosen = order_.take_for(
            need,
            [](const Handle& one) { return one->share && one->standing.tier != Tier::keyed ? one->share->held() : 0; },
            asker.standing);
        for (const auto& one : chosen) choose(*one);
    }
    for (const auto& one : chosen) end(one);
    return !chosen.empty();
}

void ConnectionLimit::release(ConnectionTicket& ticket) noexcept {
    {
        const std::lock_guard guard(lock_);
        if (!ticket.ended()) order_.leave(ticket.standing);
        ticket.state.store(ConnectionTicket::State::ended, std::memory_order_release);
        ticket.socket.store(nullptr, std::memory_order_relaxed);
        ticket.share = nullptr;
    }
    open_.fetch_sub(1, std::memory_order_relaxed);
}

void ConnectionLimit::cut(std::string_view holder) {
    if (holder.empty()) return;
    std::vector<Handle> chosen;
    {
        const std::lock_guard guard(lock_);
        chosen = order_.take_if([holder](const Handle& one) { return one->holder == holder; });
        for (const auto& one : chosen) choose(*one);
    }
    for (const auto& one : chosen) end(one);
}

std::size_t ConnectionLimit::endable() const {
    const std::lock_guard guard(lock_);
    return order_.endable();
}

bool ConnectionLimit::claim(ConnectionTicket& ticket) noexcept {
    auto idle = ConnectionTicket::State::idle;
    return ticket.state.compare_exchange_strong(idle, ConnectionTicket::State::ended, std::memory_order_acq_rel);
}

void ConnectionLimit::choose(ConnectionTicket& ticket) noexcept {
    ticket.state.store(ConnectionTicket::State::ended, std::memory_order_release);
    if (ticket.share) ticket.share->seize();
}

void ConnectionLimit::end(const Handle& ticket) {
    boost::asio::post(ticket->executor, [ticket] {
        // One that went meanwhile, or was handed over, has no socket here any more.
        auto* const socket = ticket->socket.load(std::memory_order_relaxed);
        if (!socket) return;
        boost::system::error_code ignored;
        socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket->cancel(ignored);
    });
}

}  // namespace corvane::gate::server
