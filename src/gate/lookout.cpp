// The connection's one read of its phone between requests.
#include "gate/lookout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <functional>
#include <optional>
#include <tuple>

namespace corvane::gate::server {
namespace {


// Most requests' heads fit, so that one read brings them whole; a longer head is read
// on from the socket. Kept by every connection, idle ones too, so it stays small.
constexpr std::size_t kLandingSize = 2048;

}  // namespace

struct Lookout::State : std::enable_shared_from_this<State> {
    explicit State(tcp::socket& s) : socket(&s) {}
    tcp::socket* socket;  // none once called off
    Departure departure;
    bool armed = false;
    bool watching = false;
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
        // Bytes that arrive meanwhile are the next request's: the phone is still there.
        if (watching && failed) departure.mark_left();
        if (waiter) {
            auto resume = std::move(waiter);
            waiter = nullptr;
            std::move(resume)(ec);
        }
    }

    void arm();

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
            }, kUseTuple);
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
    }
    return state.departure;
}

bool Lookout::ended() const noexcept { return state_ && state_->outcome; }

void Lookout::end_watch() noexcept {
    if (state_) state_->watching = false;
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
    state_->socket = nullptr;
    if (state_->armed) {
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    }
    state_.reset();
}

}  // namespace corvane::gate::server
