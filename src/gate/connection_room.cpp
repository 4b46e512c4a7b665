#include "gate/connection_room.hpp"

#include <boost/asio/post.hpp>

#include <vector>

namespace corvane::gate {

ConnectionPlace& ConnectionPlace::operator=(ConnectionPlace&& other) noexcept {
    if (this != &other) {
        if (room_) room_->open_.fetch_sub(1, std::memory_order_relaxed);
        room_ = std::move(other.room_);
    }
    return *this;
}

ConnectionPlace::~ConnectionPlace() {
    if (room_) room_->open_.fetch_sub(1, std::memory_order_relaxed);
}

std::optional<ConnectionPlace> ConnectionRoom::admit() {
    if (open_.load(std::memory_order_relaxed) >= limit_) {
        std::optional<Chosen<std::shared_ptr<WaitTicket>>> chosen;
        {
            const std::lock_guard guard(lock_);
            chosen = list_.choose_one();
            // Its charge goes back with it at once, as when room is made for memory.
            if (chosen) chosen->handle->share->hold(0);
        }
        if (!chosen) return std::nullopt;
        end(chosen->handle);
    }
    // Counted here, on the accepting thread, before the connection reaches its own: the
    // next newcomer sees it. The ended one leaves the count when its thread ends it.
    open_.fetch_add(1, std::memory_order_relaxed);
    return ConnectionPlace(shared_from_this());
}

void ConnectionRoom::enter(WaitingPlace place, std::size_t charge, std::shared_ptr<WaitTicket> ticket) {
    const std::lock_guard guard(lock_);
    list_.enter(place, charge, std::move(ticket));
}

bool ConnectionRoom::leave(WaitingPlace place) {
    const std::lock_guard guard(lock_);
    return list_.leave(place);
}

bool ConnectionRoom::make_room(std::size_t need) {
    std::vector<Chosen<std::shared_ptr<WaitTicket>>> chosen;
    {
        const std::lock_guard guard(lock_);
        chosen = list_.choose_for(need);
        for (const auto& one : chosen) one.handle->share->hold(0);
    }
    for (const auto& one : chosen) end(one.handle);
    return !chosen.empty();
}

std::size_t ConnectionRoom::waiting() const {
    const std::lock_guard guard(lock_);
    return list_.size();
}

void ConnectionRoom::end(const std::shared_ptr<WaitTicket>& ticket) {
    boost::asio::post(ticket->executor, [ticket] {
        // A connection that woke meanwhile learns it was chosen when it leaves the list,
        // and ends then; one still waiting is woken to end.
        if (!ticket->socket) return;
        boost::system::error_code ignored;
        ticket->socket->cancel(ignored);
    });
}

}  // namespace corvane::gate
