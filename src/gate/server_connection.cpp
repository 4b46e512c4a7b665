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
#include <string_view>

namespace corvane::gate::server {
namespace {

using namespace std::chrono_literals;

// After an answer that leaves part of the request unread: stop sending, then read and
// drop a little of what the peer still sends, so that closing does not reset the
// connection before the peer has read the answer. What it reads lands in the thread's
// room for dropped bytes: a lingering connection holds no buffer of its own.
asio::awaitable<void> linger_close(tcp::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer limit(executor, 2s);
    auto read_rest = [&socket]() -> asio::awaitable<void> {
        std::size_t total = 0;
        while (total < 1024 * 1024) {
            const auto room = wire::dropped_bytes_room();
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()), kUseTuple);
            if (ec) co_return;
            total += n;
        }
    };
    co_await (read_rest() || limit.async_wait(kUseTuple));
}

// The gate's own answer to a request it will not serve; the connection ends after it. The
// caller has let go of the request first (see `let_go`).
asio::awaitable<void> refuse(tcp::socket& socket, bhttp::status status) {
    bhttp::response_header<> head;
    head.result(status);
    Framing framing;
    framing.kind = Framing::Kind::length;
    framing.close = true;
    const std::string bytes = serialize_head(head, framing);
    std::array<asio::const_buffer, 1> data{asio::buffer(bytes)};
    if (!(co_await wire::write_failed(socket, data))) co_await linger_close(socket);
}

// A connection that is refused, or that ends after an answer while the peer may still be
// sending, holds nothing of its request while the answer goes out and it lingers: its
// parsed head, its read buffer and their charge go first. Without this, thousands of
// refused peers that keep their side open would each hold what they sent, on no account.
void let_go(std::optional<RequestParser>& parser, ReadBuffer& buffer, ConnectionMemory& memory) {
    parser.reset();
    buffer.clear();
    buffer.shrink_to_fit();
    memory.settle();
}

// What the read buffer holds, as text.
std::string_view buffered(const ReadBuffer& buffer) {
    const auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

// How the read of a head ended: its size in bytes when it may be served, or the answer
// that refuses it (none when the connection just ends).
struct HeadRead {
    std::optional<std::size_t> bytes;
    std::optional<bhttp::status> refusal;
};

// Reads the next request's head into `parser`, from what `buffer` holds and then from the
// socket. Whenever the head waits for more bytes or outgrows its room, and once it is
// whole, what it holds is charged to the connection's account: a head that finds no room
// there is refused (431), as one over the limit is. A wait holds only the bytes that have
// arrived, never the buffer's empty room. A key is looked for in what has arrived only
// when the outsiders' account has no room, so that a phone's head grows on its own.
asio::awaitable<HeadRead> read_head(tcp::socket& socket, ReadBuffer& buffer, RequestParser& parser,
                                    ConnectionMemory& memory) {
    std::size_t head_room = std::max(wire::kHeadBufferStart, buffer.capacity());
    buffer.max_size(head_room);
    const auto keys_so_far = [&] { return parser.keys_so_far(buffered(buffer)); };
    // Once the socket is readable the head is nearly always there whole: it is read at
    // once, and waited for only when it is not.
    boost::system::error_code read_error;
    std::size_t head_bytes = 0;
    bool refused = false;
    for (;;) {
        head_bytes += bhttp::read_header(socket, buffer, parser, read_error);
        if (wire::would_block(read_error)) {
            // The wait holds what the buffer and the parser took: charged before it.
            if (buffer.capacity() > buffer.size()) buffer.shrink_to_fit();
            if (!memory.hold({buffer.capacity(), parser.head_cost(head_bytes), 0}, keys_so_far)) {
                refused = true;
                break;
            }
            auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
            if (waited) co_return HeadRead{};
            // The rest is read into the starting room again, as a head that arrived whole is.
            buffer.reserve(std::min(head_room, wire::kHeadBufferStart));
            continue;
        }
        if (read_error != bhttp::error::buffer_overflow || head_room >= wire::kHeadLimit) break;
        const std::size_t wider = std::min(wire::kHeadLimit, 2 * head_room);
        if (!memory.hold({wider, parser.head_cost(head_bytes), 0}, keys_so_far)) break;
        head_room = wider;
        buffer.max_size(head_room);
    }
    buffer.max_size(wire::kHeadLimit);
    if (refused) co_return HeadRead{std::nullopt, bhttp::status::request_header_fields_too_large};
    if (read_error) co_return HeadRead{std::nullopt, parse_failure_answer(read_error)};
    // The parsed fields are the head's one copy: the read buffer goes back to its starting
    // room at once, keeping what followed the head. What the fields hold, their records
    // included, stays charged while the head is served. When the account has no room for
    // that, the buffer's empty room goes first: a small request then fits in what the
    // connection holds of its own.
    if (buffer.capacity() > wire::kHeadBufferStart) settle_idle_buffer(buffer);
    const auto holding = [&] { return Holding{buffer.capacity(), parser.head_cost(head_bytes), 0}; };
    if (!memory.hold(holding())) {
        buffer.shrink_to_fit();
        if (!memory.hold(holding(), [&] { return offered_keys(parser.head()); })) {
            co_return HeadRead{std::nullopt, bhttp::status::request_header_fields_too_large};
        }
    }
    const auto& head = parser.head();
    if (head.version() != 10 && head.version() != 11) co_return HeadRead{};
    if (const auto answer = parser.refusal(head_bytes)) co_return HeadRead{std::nullopt, *answer};
    co_return HeadRead{head_bytes, std::nullopt};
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
            const auto read = co_await read_head(socket, buffer, *parser, memory);
            if (!read.bytes) {
                if (!read.refusal) co_return;
                lookout.call_off();
                let_go(parser, buffer, memory);
                co_await refuse(socket, *read.refusal);
                co_return;
            }
            const std::size_t head_bytes = *read.bytes;
            const auto& head = parser->head();

            WriteContext context;
            context.http10 = head.version() == 10;
            context.head_request = head.method() == bhttp::verb::head;
            const bool wants_keep_alive = parser->keep_alive();

            ConnectionRequest request(socket, buffer, *parser, lookout, memory, parser->head_cost(head_bytes));
            Response response = co_await router::handle_request(state, request);
            // A phone that closed its side (or a connection that failed) while its request
            // was being answered loses the answer: the connection is closed at once. A body
            // whose framing could not be read got its route's answer, and nothing on the
            // connection after it can be read: the connection ends after that answer.
            if (request.body_end() == BodyEnd::peer_gone || lookout.ended()) co_return;
            // A body that found no room on the connection's account ends the connection,
            // holding nothing of the request: after the route's own answer when the route
            // refused the request for it (pairing 400 `body`, forwarding 413), else after
            // the connection's 413, since the route went on without the body.
            if (request.body_end() == BodyEnd::no_room) {
                lookout.call_off();
                let_go(parser, buffer, memory);
                if (response.head.result_int() < 400) {
                    co_await refuse(socket, bhttp::status::payload_too_large);
                } else {
                    context.keep_alive = false;
                    co_await write_response(socket, response, context, room);
                    co_await linger_close(socket);
                }
                co_return;
            }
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
                const bool rest_unread = !parser->is_done();
                let_go(parser, buffer, memory);
                if (rest_unread) co_await linger_close(socket);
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
