/*
 * Implements the shared wire helpers: a fast check of header field values, the "didn't answer"
 * sentence, the connection to the engine, and non-blocking reads and writes. Each read or write
 * first tries the socket directly and waits for readiness only when it would block, so
 * `would_block` decides every such path. `write_failed` calls `send_now`, then `write_rest` for
 * what the socket did not take. `peer_state` looks at a socket through poll without reading from
 * it.
 */
#include "gate/server/wire.hpp"

#include "bytes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <tuple>

namespace corvane::gate::server::wire {

std::span<char> dropped_bytes_room() noexcept {
    // One room per thread, 8192 bytes. Connections served by the same thread write into the same
    // bytes.
    thread_local std::array<char, kHeadBufferStart> room;
    return room;
}

bool valid_field_value(std::string_view value) noexcept {
    // Eight bytes at a time while none looks like a control character: every field of
    // every head passes here, and nearly all are valid. A word with a tab, or anything
    // below the space or DEL, is looked at byte by byte from there.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= value.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, value.data() + i, sizeof word);
        // A byte's high bit ends up set when the byte is below 0x20: subtracting borrows past
        // zero, and `~word` keeps only bytes that were under 0x80. Tab (0x09) is flagged this way.
        // A false hit only sends the rest to the byte-by-byte check.
        const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
        const std::uint64_t del = word ^ (kOnes * 0x7f);
        // XOR turns a DEL byte into zero, and the same borrow test then flags it.
        if ((below_space | ((del - kOnes) & ~del & kHighs)) != 0) break;
    }
    // Checks the tail of fewer than eight bytes, or everything from the word that was flagged.
    return ascii::field_value_ok(value.substr(i));
}

std::string didnt_answer(std::string_view why) {
    std::string out = "The engine didn't answer: ";
    out += why;
    return out;
}

std::string didnt_answer(const boost::system::error_code& ec) { return didnt_answer(ec.message()); }

asio::awaitable<Result<tcp::socket>> connect_engine(asio::any_io_executor executor, std::string host,
                                                    std::string port_text, asio::cancellation_slot cancel) {
    const auto use_tuple = [cancel] {
        return asio::bind_cancellation_slot(cancel, asio::as_tuple(asio::use_awaitable));
    };
    tcp::socket socket(executor);
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    unsigned number = 0;
    const char* const digits_end = port_text.data() + port_text.size();
    const auto [end, errc] = std::from_chars(port_text.data(), digits_end, number);
    // A literal address with a whole decimal port up to 65535, such as "8080", is connected to
    // directly. A name, or a port such as "http" or "80x", goes through the resolver with the text
    // as given.
    if (!ec && errc == std::errc() && end == digits_end && number <= 65535) {
        std::tie(ec) =
            co_await socket.async_connect(tcp::endpoint(ip, static_cast<std::uint16_t>(number)), use_tuple());
    } else {
        tcp::resolver resolver(executor);
        auto [resolve_error, results] = co_await resolver.async_resolve(host, port_text, use_tuple());
        ec = resolve_error;
        if (!ec) std::tie(ec, std::ignore) = co_await asio::async_connect(socket, results, use_tuple());
    }
    if (ec) co_return fail(didnt_answer(ec));
    // These two options are set on the connected socket without failing the connection when they
    // fail.
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);
    co_return std::move(socket);
}

bool would_block(const boost::system::error_code& ec) noexcept {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

boost::system::error_code send_now(tcp::socket& socket, std::span<asio::const_buffer> buffers) {
    boost::system::error_code ec;
    // With a span of buffers, one call may send any prefix of their total.
    std::size_t sent = socket.write_some(buffers, ec);
    if (would_block(ec)) ec = {};
    // Advances the buffers past what was sent. With buffers of 10 and 20 bytes and 15 sent, the
    // first becomes empty and the second keeps its last 15 bytes.
    for (auto& buffer : buffers) {
        const std::size_t taken = std::min(sent, buffer.size());
        buffer += taken;
        sent -= taken;
    }
    return ec;
}

asio::awaitable<boost::system::error_code> write_failed(tcp::socket& socket, std::span<asio::const_buffer> buffers,
                                                        asio::cancellation_slot cancel) {
    // Returns without a coroutine wait when the send failed or nothing is left to send.
    if (auto ec = send_now(socket, buffers); ec || asio::buffer_size(buffers) == 0) co_return ec;
    co_return co_await write_rest(socket, buffers, cancel);
}

asio::awaitable<boost::system::error_code> write_rest(tcp::socket& socket, std::span<asio::const_buffer> buffers,
                                                      asio::cancellation_slot cancel) {
    auto [ec, n] = co_await asio::async_write(
        socket, buffers, asio::bind_cancellation_slot(cancel, asio::as_tuple(asio::use_awaitable)));
    co_return ec;
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_now(tcp::socket& socket,
                                                                            asio::mutable_buffer buffer) {
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(buffer, ec);
        // Any result but "would block" is final, including 0 bytes on end of stream.
        if (!would_block(ec)) co_return std::pair{ec, n};
        auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (waited) co_return std::pair{waited, std::size_t{0}};
    }
}

asio::awaitable<boost::system::error_code> write_now(tcp::socket& socket, asio::const_buffer buffer) {
    while (buffer.size() > 0) {
        boost::system::error_code ec;
        buffer += socket.write_some(buffer, ec);
        if (ec && !would_block(ec)) co_return ec;
        // Waits for room both after a would-block and after a partial write, then tries again.
        if (ec || buffer.size() > 0) {
            auto [waited] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
            if (waited) co_return waited;
        }
    }
    co_return boost::system::error_code{};
}

PeerState peer_state(tcp::socket& socket) {
    // The kernel says whether the peer's end has arrived whatever bytes wait before it, so
    // nothing is read: a peek would see only the first waiting byte and never the end behind.
    pollfd look{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    int n;
    do {
        // A zero timeout makes this a look, never a wait. A call interrupted by a signal is
        // retried.
        n = ::poll(&look, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return PeerState::gone;
    // Hang-up or error wins over readable bytes.
    if ((look.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return PeerState::gone;
    return (look.revents & POLLIN) != 0 ? PeerState::sent : PeerState::quiet;
}

}  // namespace corvane::gate::server::wire
