// The connection's one read of its phone between requests.
#include "gate/server/lookout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <optional>
#include <tuple>
#include <unordered_map>

namespace corvane::gate::server {
namespace {

// Most requests' heads fit, so that one read brings them whole; a longer head is read
// on from the socket. Kept by every connection, idle ones too, so it stays small.
constexpr std::size_t kLandingSize = 2048;

// The phones whose end is watched while bytes they sent wait unread behind a request the
// engine works on. Their sockets read as ready for as long as those bytes wait, so a wait
// on the poller that the connections share would wake again and again; this poller of the
// I/O context's own wakes only for a phone's end or a failed connection. (Kept by the
// context, see per_thread.hpp.)
class HangUps final : public asio::execution_context::service {
public:
    using key_type = HangUps;
    static inline asio::execution_context::id id;

    explicit HangUps(asio::execution_context& context) : service(context) {}
    ~HangUps() override { close(); }

    // Calls `ended` once when the peer of `socket` closes its side or the connection
    // fails, unless `forget` comes first; false when the socket cannot be watched.
    bool watch(tcp::socket& socket, std::function<void()> ended) {
        if (!descriptor_) {
            const int fd = ::epoll_create1(EPOLL_CLOEXEC);
            if (fd < 0) return false;
            descriptor_.emplace(socket.get_executor(), fd);
        }
        epoll_event event{};
        event.events = EPOLLRDHUP | EPOLLONESHOT;
        event.data.fd = socket.native_handle();
        if (::epoll_ctl(descriptor_->native_handle(), EPOLL_CTL_ADD, event.data.fd, &event) != 0) return false;
        watched_.insert_or_assign(event.data.fd, std::move(ended));
        arm();
        return true;
    }

    void forget(int fd) {
        if (watched_.erase(fd) == 0) return;
        epoll_event ignored{};
        ::epoll_ctl(descriptor_->native_handle(), EPOLL_CTL_DEL, fd, &ignored);
    }

private:
    void shutdown() override { close(); }

    void close() {
        watched_.clear();
        descriptor_.reset();
    }

    void arm() {
        if (armed_ || watched_.empty()) return;
        armed_ = true;
        descriptor_->async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
            armed_ = false;
            if (ec) return;
            std::array<epoll_event, 32> events;
            int count = 0;
            do {
                count = ::epoll_wait(descriptor_->native_handle(), events.data(), static_cast<int>(events.size()), 0);
                for (int i = 0; i < count; ++i) {
                    const int fd = events[static_cast<std::size_t>(i)].data.fd;
                    const auto found = watched_.find(fd);
                    if (found == watched_.end()) continue;
                    auto ended = std::move(found->second);
                    forget(fd);
                    ended();
                }
            } while (count == static_cast<int>(events.size()));
            arm();
        });
    }

    std::optional<asio::posix::stream_descriptor> descriptor_;
    std::unordered_map<int, std::function<void()>> watched_;
    bool armed_ = false;
};

}  // namespace

struct Lookout::State : std::enable_shared_from_this<State> {
    explicit State(tcp::socket& s) : socket(&s) {}
    tcp::socket* socket;  // none once called off
    Departure departure;
    bool armed = false;
    bool watching = false;
    bool hang_up_watched = false;
    std::size_t landed = 0;  // bytes in `landing` not yet delivered
    std::optional<boost::system::error_code> outcome;  // the end or failure seen, if any
    // The connection waiting for the read. (Not an any_completion_handler: its move
    // assignment recurses in this Boost.)
    std::move_only_function<void(const boost::system::error_code&)> waiter;
    std::array<char, kLandingSize> landing;

    void woken(const boost::system::error_code& ec, std::size_t n) {
        armed = false;
        if (!socket) return;
        if (!ec) landed = n;
        const bool failed = ec && ec != asio::error::operation_aborted;
        if (failed) outcome = ec;
        // Bytes that arrive meanwhile are the next request's: the phone is still there,
        // and its end is watched for behind them.
        if (watching && failed) departure.mark_left();
        if (watching && landed > 0) watch_hang_up();
        if (waiter) {
            auto resume = std::move(waiter);
            waiter = nullptr;
            std::move(resume)(ec);
        }
    }

    void arm();

    // While bytes wait unread (in `landing`, and maybe more in the socket), the phone's end
    // can only be seen by the context's hang-up poller.
    void watch_hang_up() {
        if (hang_up_watched) return;
        auto& hang_ups = asio::use_service<HangUps>(asio::query(socket->get_executor(), asio::execution::context));
        hang_up_watched = hang_ups.watch(*socket, [weak = weak_from_this()] {
            const auto state = weak.lock();
            if (!state || !state->socket) return;
            state->hang_up_watched = false;
            state->outcome = asio::error::eof;
            if (state->watching) state->departure.mark_left();
        });
    }

    void forget_hang_up() {
        if (!hang_up_watched || !socket) return;
        hang_up_watched = false;
        asio::use_service<HangUps>(asio::query(socket->get_executor(), asio::execution::context))
            .forget(socket->native_handle());
    }

    // The end of the read that is out, to be awaited. (Not a coroutine of its own: the
    // connection's wait for each request would cost one more frame.) The initiation holds
    // no owner: this compiler destroys a temporary of a co_await expression twice. The
    // connection holds the state while it waits.
    asio::awaitable<std::tuple<boost::system::error_code>> read_end() {
        return asio::async_initiate<decltype(kUseTuple), void(boost::system::error_code)>(
            [this](auto handler) {
                waiter = [resume = std::move(handler)](const boost::system::error_code& woke) mutable {
                    std::move(resume)(woke);
                };
            },
            kUseTuple);
    }
};

// The read's handler; one destroyed unrun (its context shutting down) lets go of the
// connection waiting on it, which holds the state in turn.
struct Lookout::Woken {
    std::shared_ptr<State> state;
    explicit Woken(std::shared_ptr<State> held) : state(std::move(held)) {}
    Woken(Woken&&) noexcept = default;
    Woken& operator=(Woken&&) = delete;
    ~Woken() {
        if (!state) return;
        state->armed = false;
        state->waiter = nullptr;
    }
    void operator()(const boost::system::error_code& ec, std::size_t n) {
        const std::shared_ptr<State> held = std::move(state);
        held->woken(ec, n);
    }
};

void Lookout::State::arm() {
    armed = true;
    socket->async_read_some(asio::buffer(landing), Woken(shared_from_this()));
}

Lookout::State& Lookout::held() {
    if (!state_) state_ = std::make_shared<State>(socket_);
    return *state_;
}

Departure& Lookout::watch() {
    State& state = held();
    state.departure.reset();
    state.watching = true;
    if (state.outcome) {
        state.departure.mark_left();
    } else if (!state.armed && state.landed == 0) {
        state.arm();
    } else if (state.landed > 0) {
        state.watch_hang_up();
    }
    return state.departure;
}

bool Lookout::ended() const noexcept { return state_ && state_->outcome; }

void Lookout::end_watch() noexcept {
    if (!state_) return;
    state_->watching = false;
    state_->forget_hang_up();
}

asio::awaitable<boost::system::error_code> Lookout::readable() {
    State& state = held();
    if (state.landed > 0) co_return boost::system::error_code{};
    if (state.outcome) co_return *state.outcome;
    if (!state.armed) state.arm();
    auto [ec] = co_await state.read_end();
    co_return ec;
}

asio::awaitable<void> Lookout::settle() {
    if (!state_ || !state_->armed) co_return;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    auto [ec] = co_await state_->read_end();
    if (ec && ec != asio::error::operation_aborted) state_->outcome = ec;
}

void Lookout::deliver(ReadBuffer& buffer) {
    if (!state_ || state_->landed == 0) return;
    const std::size_t n = state_->landed;
    state_->landed = 0;
    buffer.commit(asio::buffer_copy(buffer.prepare(n), asio::buffer(state_->landing.data(), n)));
}

void Lookout::call_off() noexcept {
    if (!state_) return;
    state_->forget_hang_up();
    state_->socket = nullptr;
    if (state_->armed) {
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    }
    state_.reset();
}

void Lookout::close_now() noexcept {
    if (state_) {
        // The hang-up watch goes while the descriptor is still this socket's.
        state_->forget_hang_up();
        if (!state_->outcome) state_->outcome = asio::error::connection_aborted;
        if (state_->watching) state_->departure.mark_left();
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace corvane::gate::server
