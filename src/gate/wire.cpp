/*
 * Small helpers for the gate's wire: ASCII-only comparisons and checks on header text, the
 * sentence for an engine that can't be reached, and a coroutine that opens a TCP connection to the
 * engine. connect_engine takes a numeric address with a numeric port straight to one connect, and
 * hands anything else to the resolver, whose results are tried in turn. Either failure becomes a
 * didnt_answer sentence.
 */
#include "gate/wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <tuple>

namespace corvane::gate::wire {

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    // Only A to Z are folded, so bytes beyond ASCII must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool valid_field_value(std::string_view value) noexcept {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass here, unlike in visible_ascii_or_tab; only controls other than
        // tab, and DEL, fail.
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
    }
    return true;
}

bool visible_ascii_or_tab(std::string_view text) noexcept {
    for (const unsigned char c : text) {
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    return true;
}

std::string didnt_answer(std::string_view why) {
    std::string out = "The engine didn't answer: ";
    out += why;
    return out;
}

std::string didnt_answer(const boost::system::error_code& ec) { return didnt_answer(ec.message()); }

asio::awaitable<Result<tcp::socket>> connect_engine(asio::any_io_executor executor, std::string host, std::string port_text) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    tcp::socket socket(executor);
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    unsigned number = 0;
    const char* const digits_end = port_text.data() + port_text.size();
    const auto [end, errc] = std::from_chars(port_text.data(), digits_end, number);
    if (!ec && errc == std::errc() && end == digits_end && number <= 65535) {
        std::tie(ec) = co_await socket.async_connect(tcp::endpoint(ip, static_cast<std::uint16_t>(number)), use_tuple);
    } else {
        tcp::resolver resolver(executor);
        auto [resolve_error, results] = co_await resolver.async_resolve(host, port_text, use_tuple);
        ec = resolve_error;
        if (!ec) std::tie(ec, std::ignore) = co_await asio::async_connect(socket, results, use_tuple);
    }
    if (ec) co_return fail(didnt_answer(ec));
    socket.set_option(tcp::no_delay(true), ec);
    co_return std::move(socket);
}

}  // namespace corvane::gate::wire
