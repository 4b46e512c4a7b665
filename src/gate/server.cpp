// Accepting connections and serving HTTP/1 on each of them.
#include "gate/server.hpp"

#include "gate/answer_writer.hpp"
#include "gate/lookout.hpp"
#include "gate/request_parser.hpp"
#include "gate/router.hpp"
#include "gate/wire.hpp"

#include "bytes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory_resource>
#include <optional>
#include <tuple>
#include <vector>

namespace corvane::gate::server {
namespace {

using namespace std::chrono_literals;

// What a request left unread is read and dropped when it is this small; a larger rest
// closes the connection after the answer instead.
constexpr std::uint64_t kDrainLimit = 64 * 1024;

// How a request's body read ended the exchange, when it did: the peer's end (or a failed
// connection), or framing that cannot be read.
enum class BodyEnd { none, peer_gone, malformed };

// One request of a connection, with its body still on the socket.
//
// A body is read through the connection's read buffer at its starting room: a chunk-size
// line, its extensions and the trailer lines must each fit there whole, and one that does
// not is malformed. The body's bytes go into memory as they arrive, never sized by what
// the head announces, and while the connection waits for them it holds no read buffer.
class ConnectionRequest final : public Incoming {
public:
    ConnectionRequest(tcp::socket& socket, ReadBuffer& buffer, RequestParser& parser, Lookout& lookout)
        : socket_(socket), buffer_(buffer), parser_(parser), lookout_(lookout) {}

    bhttp::request_header<>& head() override { return parser_.head(); }

    bool body_pending() const override { return !parser_.is_done(); }

    asio::awaitable<Result<std::string>> read_body(std::size_t limit) override {
        std::string out;
        if (parser_.is_done()) co_return out;
        const auto declared = parser_.content_length();
        if (declared && *declared > limit) co_return fail(body_too_large());
        if (!(co_await send_continue())) co_return ended(BodyEnd::peer_gone, "The connection failed.");
        const auto end = co_await consume_body(&out, limit);
        if (end != BodyEnd::none) co_return ended(end, "The request's body could not be read.");
        if (out.size() > limit) co_return fail(body_too_large());
        co_return out;
    }

    Departure& watch_departure() override { return lookout_.watch(); }

    void end_watch() override { lookout_.end_watch(); }

    bool peer_gone() const override { return wire::peer_state(socket_) == wire::PeerState::gone; }

    // How the body's read ended the exchange, if it did.
    BodyEnd body_end() const noexcept { return body_end_; }

    // Reads and drops what is left of the body, when it is small; false when the
    // connection cannot carry another request.
    asio::awaitable<bool> drain() {
        if (parser_.is_done()) co_return true;
        const auto remaining = parser_.content_length_remaining();
        if (!remaining || *remaining > kDrainLimit) co_return false;
        co_return co_await consume_body(nullptr, kDrainLimit) == BodyEnd::none;
    }

    // Whether another request may follow this one's answer on the connection.
    bool reusable() const {
        if (body_end_ != BodyEnd::none || lookout_.ended()) return false;
        if (parser_.is_done()) return true;
        const auto remaining = parser_.content_length_remaining();
        return remaining && *remaining <= kDrainLimit;
    }

private:
    std::unexpected<Error> ended(BodyEnd end, std::string_view why) {
        body_end_ = end;
        return fail(std::string(why));
    }

    // Reads the body to its end, into `out` (up to one byte past `limit`, which tells that
    // it is too large) or, without one, nowhere.
    asio::awaitable<BodyEnd> consume_body(std::string* out, std::size_t limit) {
        // The buffer keeps its starting room while the body is read, or what it holds
        // already when that is more; the head's limit is back once the body is done.
        buffer_.max_size(std::max(wire::kHeadBufferStart, buffer_.size()));
        struct HeadRoomBack {
            ReadBuffer& buffer;
            ~HeadRoomBack() { buffer.max_size(wire::kHeadLimit); }
        } head_room_back{buffer_};
        parser_.eager(true);
        while (!parser_.is_done()) {
            if (buffer_.size() > 0) {
                const auto ec = take_buffered(out, limit);
                if (out && out->size() > limit) co_return BodyEnd::none;
                if (!ec) continue;
                if (ec != bhttp::error::need_more) co_return BodyEnd::malformed;
                // A line that fills the whole buffer without its end never fits.
                if (buffer_.size() >= buffer_.max_size()) co_return BodyEnd::malformed;
            }
            if (const auto ec = co_await read_more(); ec) co_return BodyEnd::peer_gone;
        }
        co_return BodyEnd::none;
    }

    // Runs what the read buffer holds through the parser, the body's bytes into `out`.
    boost::system::error_code take_buffered(std::string* out, std::size_t limit) {
        // Bytes dropped unread land here; nothing waits between the sink and the parse.
        thread_local std::array<char, wire::kHeadBufferStart> dropped;
        boost::system::error_code ec;
        if (!out) {
            parser_.sink(dropped.data(), dropped.size());
            buffer_.consume(parser_.put(buffer_.data(), ec));
        } else {
            // The body's bytes among those buffered are never more than the buffer holds.
            const std::size_t before = out->size();
            const std::size_t room = std::min(buffer_.size(), limit + 1 - before);
            out->resize(before + room);
            parser_.sink(out->data() + before, room);
            buffer_.consume(parser_.put(buffer_.data(), ec));
            out->resize(before + room - parser_.room());
        }
        parser_.sink(nullptr, 0);
        if (ec == bhttp::error::need_buffer) ec = {};
        return ec;
    }

    // Adds what the peer sent next to the read buffer; waits for it without the buffer
    // when nothing is there yet. The error is the peer's end or the connection's failure.
    asio::awaitable<boost::system::error_code> read_more() {
        for (;;) {
            const std::size_t room = buffer_.max_size() - buffer_.size();
            boost::system::error_code ec;
            const std::size_t n = socket_.read_some(buffer_.prepare(room), ec);
            buffer_.commit(n);
            if (!wire::would_block(ec)) co_return n == 0 && !ec ? asio::error::eof : ec;
            // The wait holds only the bytes of an unfinished line, or nothing.
            if (buffer_.capacity() > buffer_.size()) buffer_.shrink_to_fit();
            auto [waited] = co_await socket_.async_wait(tcp::socket::wait_read, kUseTuple);
            if (waited) co_return waited;
        }
    }

    // A client that asked to be told before it sends its body is told so now.
    asio::awaitable<bool> send_continue() {
        if (continued_) co_return true;
        continued_ = true;
        const auto expect = head().find(bhttp::field::expect);
        if (expect == head().end() || !ascii::iequals(expect->value(), "100-continue") || head().version() < 11) {
            co_return true;
        }
        static constexpr std::string_view kLine = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kLine), kUseTuple);
        co_return !ec;
    }

    tcp::socket& socket_;
    ReadBuffer& buffer_;
    RequestParser& parser_;
    Lookout& lookout_;
    bool continued_ = false;
    BodyEnd body_end_ = BodyEnd::none;
};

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

std::int64_t steady_ms() { return std::chrono::steady_clock::now().time_since_epoch() / 1ms; }

// Gives the heap back to the system on the blocking pool, at once or when the gate's trim
// interval allows (see HeapTrim).
void trim_memory_soon(const GateRef& state) {
    const auto delay = state->trim.ask(steady_ms());
    if (!delay) return;
    if (*delay == 0) {
        asio::post(state->blocking, [] { ::malloc_trim(0); });
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(state->executor, std::chrono::milliseconds(*delay));
    timer->async_wait([timer, weak = std::weak_ptr<GateState>(state)](const boost::system::error_code&) {
        const auto alive = weak.lock();
        if (!alive) return;
        alive->trim.queued_trim_runs(steady_ms());
        asio::post(alive->blocking, [] { ::malloc_trim(0); });
    });
}

// What a head holds beyond the read buffer's starting room.
std::size_t beyond_start(std::size_t bytes) {
    return bytes > wire::kHeadBufferStart ? bytes - wire::kHeadBufferStart : 0;
}

// A connection's memory beyond the usual: its heads' share of the gate's budget (the
// outsiders' account, or the phones' for a head that carries a paired phone's key), and
// the trim that gives the heap back once something large has been let go, whether the
// connection waits for its next request or ends, however it ends.
class ConnectionMemory {
public:
    explicit ConnectionMemory(const GateRef& state) : state_(state), share_(state->heads) {}
    // Whatever a connection held, it goes back to the system when the connection ends:
    // thousands of small ones free as much as a few large ones.
    ~ConnectionMemory() {
        grew_ = true;
        settle();
    }
    ConnectionMemory(const ConnectionMemory&) = delete;
    ConnectionMemory& operator=(const ConnectionMemory&) = delete;

    // What the head holds now; false when the budget has no room for it.
    bool hold(std::size_t bytes) {
        if (!share_.hold(bytes)) return false;
        if (bytes > 0) grew_ = true;
        return true;
    }
    // The head is charged to the phones' account from now on when what it offers as a
    // key is a paired phone's.
    void charge_phones_key(const phones::KeySources& sources) {
        if (share_.charged_to(state_->phone_heads) || !state_->phones.knows(sources)) return;
        share_.move_to(state_->phone_heads);
    }
    // Something large that the share did not count (a buffer a body grew) is let go.
    void grew() { grew_ = true; }
    // Nothing large is held any more; the next head starts on the outsiders' account.
    void settle() {
        share_.hold(0);
        share_.move_to(state_->heads);
        if (!grew_) return;
        grew_ = false;
        trim_memory_soon(state_);
    }

private:
    const GateRef& state_;
    HeadShare share_;
    bool grew_ = false;
};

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

// The hand-over of an accepted connection to its worker takes its memory from a pool of
// its own: taken from the accepting thread's heap, it would leave a hole between each two
// of the records that the workers' pollers keep there for reuse, and those holes could
// never be given back.
std::pmr::polymorphic_allocator<std::byte> hand_over_memory() {
    static std::pmr::synchronized_pool_resource pool;
    return &pool;
}

bool is_transient_accept_error(int error) {
    switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM:  // a firewall refused this one connection
            return true;
        default: return false;
    }
}

bool is_resource_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// One descriptor kept back for the moment the gate has none left. With it the accept loop
// can still take a pending connection and close it at once: its client hears no at once
// instead of waiting in the kernel's queue for as long as the shortage lasts, and the loop
// serves again as soon as any descriptor comes back. (Ending the gate instead would cut
// every phone's open connections, and a flood of connections could end it again and again.)
class SpareDescriptor {
public:
    SpareDescriptor() { open(); }
    ~SpareDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    // Takes one pending connection from `listener` in the spare's place and closes it;
    // answers 0 when one was turned away, else the accept's error (EAGAIN: none pending).
    int turn_away(int listener) {
        if (fd_ < 0) open();
        if (fd_ < 0) return EMFILE;
        ::close(fd_);
        fd_ = -1;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int error = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
        open();
        return error;
    }

private:
    void open() { fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
    int fd_ = -1;
};

}  // namespace

Result<tcp::acceptor> listen(asio::any_io_executor executor, std::uint16_t port) {
    const auto taken = [port](int error) {
        return fail("Port " + std::to_string(port) + " is taken: " + os_error_text(error));
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return taken(errno);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
        const int error = errno;
        ::close(fd);
        return taken(error);
    }
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return fail("Port " + std::to_string(port) + " is taken: " + ec.message());
    }
    return acceptor;
}

asio::awaitable<Error> accept_loop(tcp::acceptor& listener, GateRef state,
                                   std::span<const asio::any_io_executor> workers) {
    const auto executor = co_await asio::this_coro::executor;
    const std::vector<asio::any_io_executor> own{executor};
    if (workers.empty()) workers = own;
    std::size_t next = 0;
    asio::steady_timer pause(executor);
    SpareDescriptor spare;
    for (;;) {
        auto [wait_error] = co_await listener.async_wait(tcp::acceptor::wait_read, kUseTuple);
        if (wait_error) co_return Error(wait_error.message());
        for (;;) {
            // accept4 makes the socket close-on-exec at once: the gate starts children.
            const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK) break;
                if (is_transient_accept_error(error)) continue;
                if (is_resource_shortage(error)) {
                    // Out of descriptors: pending connections are turned away one by one
                    // while the spare allows; the connections already served go on.
                    if (error == EMFILE || error == ENFILE) {
                        const int turned = spare.turn_away(listener.native_handle());
                        if (turned == 0 || is_transient_accept_error(turned)) continue;
                        if (turned == EAGAIN || turned == EWOULDBLOCK) break;
                    }
                    // Out of memory, or of the spare too, for a moment: new connections
                    // wait in the kernel's queue until some end.
                    pause.expires_after(50ms);
                    co_await pause.async_wait(kUseTuple);
                    break;
                }
                co_return Error(os_error_text(error));
            }
            // Answers go out in more than one write (head, then body pieces as they
            // come): without this each later piece would wait for the peer's ACK.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            const auto& worker = workers[next];
            next = (next + 1) % workers.size();
            tcp::socket socket(worker);
            boost::system::error_code ec;
            socket.assign(tcp::v4(), fd, ec);
            if (ec) {
                ::close(fd);
                co_return Error(ec.message());
            }
            // The connection's own memory, its coroutine's frame first, is taken on its
            // worker's thread: among the records that the worker's poller keeps for reuse
            // (taken here), it would keep the heap from being given back once it ends.
            auto serve = [worker, socket = std::move(socket), state]() mutable {
                asio::co_spawn(worker, serve_connection(std::move(socket), std::move(state)), asio::detached);
            };
            asio::post(worker, asio::bind_allocator(hand_over_memory(), std::move(serve)));
        }
    }
}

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
            // was being answered loses the answer: the connection is closed at once.
            if (request.body_end() == BodyEnd::peer_gone || lookout.ended()) co_return;
            if (request.body_end() == BodyEnd::malformed) {
                lookout.call_off();
                co_await refuse_head(socket, bhttp::status::bad_request);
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
