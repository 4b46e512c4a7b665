#include "gate/server/connection_limit.hpp"

#include <boost/asio/post.hpp>

#include <vector>

namespace corvane::gate::server {

ConnectionPlace& ConnectionPlace::operator=(ConnectionPlace&& other) noexcept {
    if (this != &other) {
        release();
        limit_ = std::move(other.limit_);
        ticket_ = std::move(other.ticket_);
        entered_ = other.entered_;
    }
    return *this;
}

void ConnectionPlace::release() noexcept {
    if (!limit_) return;
    limit_->give_back_place();
    limit_.reset();
}

std::optional<ConnectionPlace> ConnectionLimit::admit(const boost::asio::any_io_executor& executor) {
    auto ticket = std::make_shared<WaitTicket>(executor);
    const WaitingPlace entered{Stage::not_looked_at, next_since()};
    std::optional<Chosen<std::shared_ptr<WaitTicket>>> chosen;
    {
        const std::lock_guard guard(lock_);
        if (open_.load(std::memory_order_relaxed) >= limit_) {
            chosen = list_.choose_one();
            if (!chosen) return std::nullopt;
            // Its charge goes back with it at once, as when room is made for memory.
            if (chosen->handle->share) chosen->handle->share->hold(0);
        }
        list_.enter(entered, 0, ticket);
        // Counted here, on the accepting thread, before the connection reaches its own:
        // the next newcomer sees it. The ended one leaves the count when its thread ends it.
        open_.fetch_add(1, std::memory_order_relaxed);
    }
    if (chosen) end(chosen->handle);
    return ConnectionPlace(shared_from_this(), std::move(ticket), entered);
}

void ConnectionLimit::attach(WaitTicket& ticket, boost::asio::ip::tcp::socket* socket, AccountShare* share) {
    const std::lock_guard guard(lock_);
    ticket.socket = socket;
    ticket.share = share;
}

void ConnectionLimit::enter(WaitingPlace place, std::size_t charge, std::shared_ptr<WaitTicket> ticket) {
    const std::lock_guard guard(lock_);
    list_.enter(place, charge, std::move(ticket));
}

bool ConnectionLimit::leave(WaitingPlace place) {
    const std::lock_guard guard(lock_);
    return list_.leave(place);
}

bool ConnectionLimit::end_for_memory(std::size_t need) {
    std::vector<Chosen<std::shared_ptr<WaitTicket>>> chosen;
    {
        const std::lock_guard guard(lock_);
        chosen = list_.choose_for(need);
        for (const auto& one : chosen) one.handle->share->hold(0);  // holding some, it has one
    }
    for (const auto& one : chosen) end(one.handle);
    return !chosen.empty();
}

std::size_t ConnectionLimit::waiting() const {
    const std::lock_guard guard(lock_);
    return list_.size();
}

void ConnectionLimit::end(const std::shared_ptr<WaitTicket>& ticket) {
    boost::asio::post(ticket->executor, [ticket] {
        // A connection that woke meanwhile learns it was chosen when it leaves the list,
        // and ends then; one still waiting is woken to end.
        if (!ticket->socket) return;
        boost::system::error_code ignored;
        ticket->socket->cancel(ignored);
    });
}

}  // namespace corvane::gate::server
