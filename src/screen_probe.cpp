/*
 * Races a loopback connect against a 1.5 s timer with the || operator, which cancels the loser.
 */
#include "screen_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace corvane::screen_probe {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<bool> probe(std::uint16_t port) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    asio::steady_timer deadline(executor, std::chrono::milliseconds(1500));
    const tcp::endpoint vnc(asio::ip::address_v4::loopback(), port);
    auto outcome = co_await (socket.async_connect(vnc, asio::as_tuple(asio::use_awaitable)) ||
                             deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1: the timer finished first.
    if (outcome.index() != 0) co_return false;
    const auto [ec] = std::get<0>(outcome);
    boost::system::error_code ignored;
    // Closing with an error code means close never throws.
    socket.close(ignored);
    co_return !ec;
}

}  // namespace corvane::screen_probe
