// Serving HTTP/1 on one connection: its heads, its answers and its end.
#include "gate/answer_writer.hpp"
#include "gate/lookout.hpp"
#include "gate/request_parser.hpp"
#include "gate/router.hpp"
#include "gate/server.hpp"
#include "gate/server_body.hpp"
#include "gate/server_memory.hpp"
#include "gate/wire.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>

namespace corvane::gate::server {
namespace {

using namespace std::chrono_literals;

// After an answer that leaves part of the request unread: stop sending, then read and
// drop a little of what the peer still sends, so that closing does not reset the
// connection before the peer has read the answer.
asio::awaitable<void> linger_close(tcp::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer limit(executor, 2s);
    auto read_rest = [&socket]() -> asio::awaitable<void> {
        std::array<char, 8192> scratch;
        std::size_t total = 0;
        while (total < 1024 * 1024) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kUseTuple);
            if (ec) co_return;
            total += n;
        }
    };
    co_await (read_rest() || limit.async_wait(kUseTuple));
}

// The gate's own answer to a head it will not serve; the connection ends after it.
asio::awaitable<void> refuse_head(tcp::socket& socket, bhttp::status status) {
    bhttp::response_header<> head;
    head.result(status);
    Framing framing;
    framing.kind = Framing::Kind::length;
    framing.close = true;
    const std::string bytes = serialize_head(head, framing);
    std::array<asio::const_buffer, 1> data{asio::buffer(bytes)};
    if (!(co_await wire::write_failed(socket, data))) co_await linger_close(socket);
}

// Reads the next request's head into `parser`, from what `buffer` holds and then from the
// socket. The head may take the buffer's starting room freely; beyond it, each step of
// growth is taken from the gate's budget for heads, and a head that finds no room there is
// refused (431), as one over the limit is. False when the connection ends instead, after
// whatever answer the head deserved.
asio::awaitable<bool> read_head(tcp::socket& socket, ReadBuffer& buffer, RequestParser& parser,
                                ConnectionMemory& memory) {
    std::size_t head_room = std::max(wire::kHeadBufferStart, buffer.capacity());
    if (!memory.hold(beyond_start(head_room))) {
        co_await refuse_head(socket, bhttp::status::request_header_fields_too_large);
        co_return false;
    }
    buffer.max_size(head_room);
    // Once the socket is readable the head is nearly always there whole: it is read at
    // once, and waited for only when it is not.
    boost::system::error_code read_error;
    std::size_t head_bytes = 0;
    for (;;) {
        head_bytes += bhttp::read_header(socket, buffer, parser, read_error);
        if (wire::would_block(read_error)) {
            std::size_t more = 0;
            std::tie(read_error, more) = co_await bhttp::async_read_header(socket, buffer, parser, kUseTuple);
            head_bytes += more;
        }
        if (read_error != bhttp::error::buffer_overflow || head_room >= wire::kHeadLimit) break;
        const std::size_t wider = std::min(wire::kHeadLimit, 2 * head_room);
        // A phone's key is in the request line or an early field: a head that carries one
        // grows on the phones' account, whatever outsiders hold.
        const auto& unparsed = buffer.data();
        memory.charge_phones_key(
            parser.key_sources_so_far(std::string_view(static_cast<const char*>(unparsed.data()), unparsed.size())));
        if (!memory.hold(beyond_start(wider))) break;
        head_room = wider;
        buffer.max_size(head_room);
    }
    buffer.max_size(wire::kHeadLimit);
    if (read_error) {
        if (const auto answer = parse_failure_answer(read_error)) co_await refuse_head(socket, *answer);
        co_return false;
    }
    // The parsed fields are the head's one copy: the read buffer goes back to its starting
    // room at once, keeping what followed the head. What the fields hold beyond the
    // starting room, their records included, stays on the budget while the head is served.
    if (buffer.capacity() > wire::kHeadBufferStart) settle_idle_buffer(buffer);
    const std::size_t held = parser.head_cost(head_bytes);
    if (held > wire::kHeadBufferStart) memory.charge_phones_key(key_sources_of(parser.head()));
    if (!memory.hold(beyond_start(buffer.capacity()) + beyond_start(held))) {
        co_await refuse_head(socket, bhttp::status::request_header_fields_too_large);
        co_return false;
    }
    const auto& head = parser.head();
    if (head.version() != 10 && head.version() != 11) co_return false;
    if (const auto answer = parser.refusal(head_bytes)) {
        co_await refuse_head(socket, *answer);
        co_return false;
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, GateRef state) {
    try {
        // Reads and writes are tried at once, and waited on only when the socket has
        // nothing to give or no room to take (see wire::send_now).
        socket.non_blocking(true);
        // (Declared first, so that it settles after everything else has gone.)
        ConnectionMemory memory(state);
        ReadBuffer buffer(wire::kHeadLimit);
        AnswerRoom room;
        std::optional<RequestParser> parser;
        Lookout lookout(socket);
        for (;;) {
            // Nothing sized by the last request outlives it: its head goes before the wait
            // for the next request.
            parser.reset();
            if (buffer.capacity() > wire::kHeadBufferStart) memory.grew();
            if (buffer.size() == 0) {
                // An idle connection holds no read buffer, so that many kept-alive
                // connections cost little: it waits for the next bytes first.
                buffer.shrink_to_fit();
                room.settle();
                memory.settle();
                if (co_await lookout.readable()) co_return;
                buffer.reserve(wire::kHeadBufferStart);
            } else {
                co_await lookout.settle();
                if (buffer.capacity() > wire::kHeadBufferStart) settle_idle_buffer(buffer);
                memory.settle();
            }
            lookout.deliver(buffer);
            parser.emplace();
            if (!(co_await read_head(socket, buffer, *parser, memory))) co_return;
            const auto& head = parser->head();

            WriteContext context;
            context.http10 = head.version() == 10;
            context.head_request = head.method() == bhttp::verb::head;
            const bool wants_keep_alive = parser->keep_alive();

            ConnectionRequest request(socket, buffer, *parser, lookout);
            Response response = co_await router::handle_request(state, request);
            // A phone that closed its side (or a connection that failed) while its request
            // was being answered loses the answer: the connection is closed at once. A body
            // whose framing could not be read got its route's answer, and nothing on the
            // connection after it can be read: the connection ends after that answer.
            if (request.body_end() == BodyEnd::peer_gone || lookout.ended()) co_return;
            context.keep_alive = wants_keep_alive && request.reusable();

            const bool upgrading = response.head.result() == bhttp::status::switching_protocols;
            const bool keep = co_await write_response(socket, response, context, room);
            if (upgrading) {
                co_await lookout.settle();
                lookout.deliver(buffer);
                lookout.call_off();
                if (keep && response.on_upgrade) {
                    // The bytes past the head belong to the upgraded protocol.
                    beast::flat_buffer leftover;
                    leftover.commit(asio::buffer_copy(leftover.prepare(buffer.size()), buffer.data()));
                    response.on_upgrade(Upgraded{std::move(socket), std::move(leftover)});
                }
                co_return;
            }
            if (!keep) {
                lookout.call_off();
                if (!parser->is_done()) co_await linger_close(socket);
                co_return;
            }
            if (!parser->is_done() && !(co_await request.drain())) co_return;
        }
    } catch (...) {
        // A failure of one connection ends that connection only. Reads and writes answer
        // with error codes, so this is a fault, never a peer's doing: the gate's log says it.
        report_swallowed("A connection ended on a failure", std::current_exception());
    }
}

}  // namespace corvane::gate::server
