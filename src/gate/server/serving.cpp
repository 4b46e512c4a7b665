// Serving HTTP/1 on one connection: its heads, its answers and its end.
#include "gate/server/connection.hpp"

#include "gate/server/body.hpp"
#include "gate/server/server.hpp"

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

// The gate's own answer to a request it will not serve: its head alone, and the
// connection ends after it. Answers whether it was written.
asio::awaitable<bool> write_refusal(tcp::socket& socket, bhttp::status status) {
    bhttp::response_header<> head;
    head.result(status);
    Framing framing;
    framing.kind = Framing::Kind::length;
    framing.close = true;
    const std::string bytes = serialize_head(head, framing);
    std::array<asio::const_buffer, 1> data{asio::buffer(bytes)};
    co_return !(co_await wire::write_failed(socket, data));
}

// A connection that is refused, or that ends after an answer while the peer may still be
// sending, holds nothing of its request while the answer goes out and it lingers: its
// parsed head, its read buffer and their charge go first. Without this, thousands of
// refused peers that keep their side open would each hold what they sent, on no account.
void let_go(Connection& connection) {
    connection.parser.reset();
    connection.buffer.clear();
    connection.buffer.shrink_to_fit();
    connection.memory.settle();
}

// How a connection ends before its peer has ended it: with the gate's own refusal, with
// the route's answer, or with nothing more to say.
struct Farewell {
    std::optional<bhttp::status> refusal{};
    Response* answer = nullptr;
    WriteContext context{};
    // With nothing more to say: whether the peer may still be sending (its request's rest).
    bool rest_unread = false;
};

// The one way a connection ends before its peer: it lets go of its request, says its last
// words, and lingers while the peer may still be sending, so that the peer reads them.
asio::awaitable<void> end_connection(Connection& connection, Farewell farewell) {
    connection.lookout.call_off();
    let_go(connection);
    bool linger = farewell.rest_unread;
    if (farewell.refusal) {
        linger = co_await write_refusal(connection.socket, *farewell.refusal);
    } else if (farewell.answer) {
        farewell.context.keep_alive = false;
        co_await write_response(connection.socket, *farewell.answer, farewell.context, connection.answer_buffers);
        linger = true;
    }
    // Its last words are out: lingering, it can lose nothing, and goes before anyone.
    if (linger && connection.place.stand(Tier::spent)) co_await linger_close(connection.socket);
}

// Where a connection stands between two requests: waiting for the next one (`idle`) or
// reading it. Waiting after a request that carried a key, it stands among the keyed, as of
// now (the one idle longest goes first), ended only after everything keyless; a keyless
// one that has been answered loses nothing while it waits. Its next request stands among
// the keyless again, as of its first byte, whatever the requests before it carried, until
// a key it carries is known. False once it was ended.
bool stand_between_requests(Connection& connection, bool idle) {
    auto& place = connection.place;
    if (!idle) return place.begin_request();
    if (place.keyed()) return place.stand(Tier::keyed);
    return !connection.answered || place.stand(Tier::spent);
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
asio::awaitable<HeadRead> read_head(Connection& connection) {
    auto& socket = connection.socket;
    auto& buffer = connection.buffer;
    auto& parser = *connection.parser;
    auto& memory = connection.memory;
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
            // The wait holds what the buffer and the parser took: charged before it. A head
            // within its starting room gives back the room's empty part first, so that one
            // byte costs one byte; a longer head keeps the room it grew to, charged as it
            // stands, since giving that back would copy the whole head again for every
            // byte that trickles in, and growing it again would copy it once more.
            if (buffer.size() <= wire::kHeadBufferStart && buffer.capacity() > buffer.size()) buffer.shrink_to_fit();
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
    if (!memory.hold_as_is(holding())) {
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

// The wait for the next request, and its head: its size once it may be served; none once
// the connection has ended.
asio::awaitable<std::optional<std::size_t>> next_head(Connection& connection) {
    auto& buffer = connection.buffer;
    // Nothing sized by the last request outlives it: its head goes before the wait for the
    // next request.
    connection.parser.reset();
    if (buffer.capacity() > wire::kHeadBufferStart) connection.memory.grew();
    // The next request was sent ahead of its turn when its bytes were here before the last
    // answer was out: in the buffer, or, after a pipelined request, still in the socket.
    bool ahead = buffer.size() > 0;
    if (!ahead && connection.pipelined > 0) {
        boost::system::error_code ignored;
        ahead = connection.socket.available(ignored) > 0;
    }
    connection.pipelined = ahead ? connection.pipelined + 1 : 0;
    if (buffer.size() == 0) {
        // An idle connection holds no read buffer, so that many kept-alive connections
        // cost little: it waits for the next bytes first.
        buffer.shrink_to_fit();
        connection.answer_buffers.settle();
        connection.memory.settle();
        if (!stand_between_requests(connection, true)) co_return std::nullopt;
        const auto ended = co_await connection.lookout.readable();
        if (ended || !stand_between_requests(connection, false)) co_return std::nullopt;
        buffer.reserve(wire::kHeadBufferStart);
    } else {
        co_await connection.lookout.settle();
        if (buffer.capacity() > wire::kHeadBufferStart) settle_idle_buffer(buffer);
        connection.memory.settle();
        if (!stand_between_requests(connection, false)) co_return std::nullopt;
    }
    connection.lookout.deliver(buffer);
    connection.parser.emplace();
    const auto read = co_await read_head(connection);
    if (read.refusal) co_await end_connection(connection, {.refusal = read.refusal});
    co_return read.bytes;
}

// Hands the request whose head is read (`head_bytes` long) to the site and writes its
// answer; false once the connection has ended or been handed over.
asio::awaitable<bool> serve_request(Connection& connection, std::size_t head_bytes) {
    auto& parser = *connection.parser;
    const auto& head = parser.head();
    WriteContext context;
    context.http10 = head.version() == 10;
    context.head_request = head.method() == bhttp::verb::head;
    const bool wants_keep_alive = parser.keep_alive();

    ConnectionRequest request(connection, parser.head_cost(head_bytes));
    Response response = co_await connection.site->answer(request);
    // A phone that closed its side (or a connection that failed) while its request was
    // being answered loses the answer: the connection is closed at once. A body whose
    // framing could not be read got its route's answer, and nothing on the connection
    // after it can be read: the connection ends after that answer.
    if (request.body_end() == BodyEnd::peer_gone || connection.lookout.ended()) co_return false;
    // A body that found no room on the connection's account ends the connection, holding
    // nothing of the request: after the route's own answer when the route refused the
    // request for it (pairing 400 `body`, forwarding 413), else after the connection's
    // 413, since the route went on without the body.
    if (request.body_end() == BodyEnd::no_room) {
        if (response.head.result_int() < 400) {
            co_await end_connection(connection, {.refusal = bhttp::status::payload_too_large});
        } else {
            co_await end_connection(connection, {.answer = &response, .context = context});
        }
        co_return false;
    }
    const bool upgrading = response.head.result() == bhttp::status::switching_protocols;
    const bool pipelined_enough = !upgrading && connection.pipelined >= wire::kPipelinedAhead;
    context.keep_alive = wants_keep_alive && request.reusable() && !pipelined_enough;

    const bool keep = co_await write_response(connection.socket, response, context, connection.answer_buffers);
    connection.answered = true;
    if (upgrading) {
        co_await connection.lookout.settle();
        connection.lookout.deliver(connection.buffer);
        connection.lookout.call_off();
        if (keep && response.on_upgrade) {
            // The bytes past the head belong to the upgraded protocol. The place goes with
            // the socket, and the limit no longer reaches either: a tunnel or bridge is
            // never ended to make room, and gives its place back when it ends.
            beast::flat_buffer leftover;
            leftover.commit(asio::buffer_copy(leftover.prepare(connection.buffer.size()), connection.buffer.data()));
            // Kept for good, never ended to make room.
            connection.place.keep();
            connection.place.detach();
            response.on_upgrade(
                Upgraded{std::move(connection.socket), std::move(leftover), std::move(connection.place)});
        }
        co_return false;
    }
    if (!keep) {
        // Cut short, the requests it sent after this one are still arriving.
        co_await end_connection(connection, {.rest_unread = !parser.is_done() || pipelined_enough});
        co_return false;
    }
    if (parser.is_done()) co_return true;
    // What is left of an answered request's body loses nothing when it is not read.
    if (!stand_between_requests(connection, true)) co_return false;
    co_return co_await request.drain();
}

}  // namespace

asio::awaitable<void> serve_taken_up(std::unique_ptr<Connection> connection) {
    try {
        // Ended to make room before it started.
        if (connection->place.ended()) co_return;
        for (;;) {
            const auto head_bytes = co_await next_head(*connection);
            if (!head_bytes || !(co_await serve_request(*connection, *head_bytes))) co_return;
        }
    } catch (...) {
        // A failure of one connection ends that connection only. Reads and writes answer
        // with error codes, so this is a fault, never a peer's doing: the gate's log says it.
        report_swallowed("A connection ended on a failure", std::current_exception());
    }
}

std::unique_ptr<Connection> take_up_connection(tcp::socket socket, SiteRef site, ConnectionPlace place) {
    try {
        // Reads and writes are tried at once, and waited on only when the socket has
        // nothing to give or no room to take (see wire::send_now).
        socket.non_blocking(true);
        auto connection = std::make_unique<Connection>(std::move(socket), std::move(site), std::move(place));
        if (!connection->take_up()) return nullptr;
        return connection;
    } catch (...) {
        report_swallowed("A connection ended on a failure", std::current_exception());
        return nullptr;
    }
}

asio::awaitable<void> serve_connection(tcp::socket socket, SiteRef site, ConnectionPlace place) {
    auto connection = take_up_connection(std::move(socket), std::move(site), std::move(place));
    if (connection) co_await serve_taken_up(std::move(connection));
}

}  // namespace corvane::gate::server
