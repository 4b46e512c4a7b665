// Accepting connections and serving HTTP/1 on each of them.
#include "gate/server.hpp"

#include "gate/request_parser.hpp"
#include "gate/router.hpp"
#include "gate/wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>

#include <arpa/inet.h>
#include <malloc.h>
#include <cerrno>
#include <fcntl.h>
#include <charconv>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <chrono>
#include <optional>
#include <tuple>
#include <vector>

namespace corvane::gate::server {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What a request left unread is read and dropped when it is this small; a larger rest
// closes the connection after the answer instead.
constexpr std::uint64_t drain_limit = 64 * 1024;
constexpr std::size_t stream_chunk = 16 * 1024;


// The current time as an HTTP date, formatted once a second per thread.
std::string_view http_date() {
    thread_local std::time_t formatted_for = -1;
    thread_local std::array<char, 32> text{};
    thread_local std::size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != formatted_for) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        const int n = std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                                    tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        length = n > 0 ? static_cast<std::size_t>(n) : 0;
        formatted_for = now;
    }
    return {text.data(), length};
}

void append_lower(std::string& out, std::string_view name) {
    const std::size_t start = out.size();
    out.append(name);
    for (std::size_t i = start; i < out.size(); ++i) {
        const char c = out[i];
        out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
}

void append_number(std::string& out, std::uint64_t value, int base = 10) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value, base).ptr;
    out.append(digits.data(), end);
}

// Buffers for streamed answers, 16 KiB each, are lent to a connection per answer and
// kept on the thread between answers, so that an idle connection holds none and a busy
// one does not allocate a new one each time.
class ChunkBuffers {
public:
    static std::unique_ptr<char[]> take() {
        auto& spares = held();
        if (spares.empty()) return std::make_unique<char[]>(stream_chunk);
        auto buffer = std::move(spares.back());
        spares.pop_back();
        return buffer;
    }
    static void give_back(std::unique_ptr<char[]> buffer) {
        auto& spares = held();
        if (buffer && spares.size() < kept) spares.push_back(std::move(buffer));
    }

private:
    static constexpr std::size_t kept = 16;
    static std::vector<std::unique_ptr<char[]>>& held() {
        thread_local std::vector<std::unique_ptr<char[]>> spares;
        return spares;
    }
};

// What a connection writes its answers from, kept between them: the head's bytes, and a
// streamed body's piece (lent to the connection per answer).
struct AnswerRoom {
    std::string head;
    std::unique_ptr<char[]> chunk;

    // An idle connection gives back what an answer took beyond the usual.
    void settle() {
        ChunkBuffers::give_back(std::move(chunk));
        if (head.capacity() > 4096) head = std::string();
    }
};

struct WriteContext {
    bool head_request = false;
    bool http10 = false;
    bool keep_alive = true;  // the peer wants it and the request was consumed whole
};

// The connection's one read of its phone between requests. Armed when a request is
// forwarded, it tells of the phone leaving while the engine takes its time; it stays armed
// past the answer and is then the wait for the next request. It reads, rather than waits
// for readiness: a wait costs the poller a change of its interest list each time, while a
// read is queued without one, and the bytes it brings are the next request's, read once.
// Once a read has seen the phone's end or a failure, the socket is never read again: a
// read that met the end leaves the socket to the poller's next word, and none follows an
// end, so a read after it could wait for good.
class Lookout {
public:
    explicit Lookout(tcp::socket& socket) : socket_(socket) {}
    ~Lookout() { call_off(); }
    Lookout(const Lookout&) = delete;
    Lookout& operator=(const Lookout&) = delete;

    // The departure is marked when the phone closes its side or the connection fails,
    // until `end_watch`; at once when either was seen before.
    Departure& watch() {
        State& state = held();
        state.departure.reset();
        state.watching = true;
        if (state.outcome) {
            state.departure.mark_left();
        } else if (!state.armed && state.landed == 0) {
            arm(state);
        }
        return state.departure;
    }

    // Whether the phone's end or a failure was seen: nothing more comes from the connection.
    bool ended() const noexcept { return state_ && state_->outcome; }

    void end_watch() noexcept {
        if (state_) state_->watching = false;
    }

    // Until the phone has sent something (then in `deliver`), closed or failed.
    asio::awaitable<boost::system::error_code> readable() {
        State& state = held();
        if (state.landed > 0) co_return boost::system::error_code{};
        if (state.outcome) co_return *state.outcome;
        if (!state.armed) arm(state);
        auto [ec] = co_await read_end(&state);
        co_return ec;
    }

    // Before anything else reads the socket: a read still out is called back, so that what
    // it took (waiting in `deliver`) keeps its place ahead of what comes after it.
    asio::awaitable<void> settle() {
        if (!state_ || !state_->armed) co_return;
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        auto [ec] = co_await read_end(state_.get());
        if (ec && ec != asio::error::operation_aborted) state_->outcome = ec;
    }

    // Appends what the read took to the connection's buffer.
    void deliver(ReadBuffer& buffer) {
        if (!state_ || state_->landed == 0) return;
        const std::size_t n = state_->landed;
        state_->landed = 0;
        buffer.commit(asio::buffer_copy(buffer.prepare(n), asio::buffer(state_->landing.data(), n)));
    }

    // Before the socket is handed over or closed: a read that ends later looks at nothing.
    void call_off() noexcept {
        if (!state_) return;
        state_->socket = nullptr;
        if (state_->armed) {
            boost::system::error_code ignored;
            socket_.cancel(ignored);
        }
        state_.reset();
    }

private:
    // Most requests' heads fit, so that one read brings them whole; a longer head is read
    // on from the socket. Kept by every connection, idle ones too, so it stays small.
    static constexpr std::size_t landing_size = 2048;

    struct State : std::enable_shared_from_this<State> {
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
        std::array<char, landing_size> landing;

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
    };

    // The read's handler; one destroyed unrun (its context shutting down) lets go of the
    // connection waiting on it, which holds the state in turn.
    struct Woken {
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

    State& held() {
        if (!state_) state_ = std::make_shared<State>(socket_);
        return *state_;
    }

    static void arm(State& state) {
        state.armed = true;
        state.socket->async_read_some(asio::buffer(state.landing), Woken(state.shared_from_this()));
    }

    // The end of the read that is out, to be awaited. (Not a coroutine of its own: the
    // connection's wait for each request would cost one more frame.) The initiation holds
    // no owner: this compiler destroys a temporary of a co_await expression twice. The
    // connection holds the state while it waits.
    static asio::awaitable<std::tuple<boost::system::error_code>> read_end(State* state) {
        return asio::async_initiate<decltype(use_tuple), void(boost::system::error_code)>(
            [state](auto handler) {
                state->waiter = [resume = std::move(handler)](const boost::system::error_code& woke) mutable {
                    std::move(resume)(woke);
                };
            }, use_tuple);
    }

    tcp::socket& socket_;
    std::shared_ptr<State> state_;
};

// One request of a connection, with its body still on the socket.
class ConnectionRequest final : public Incoming {
public:
    ConnectionRequest(tcp::socket& socket, ReadBuffer& buffer, RequestParser& parser, Lookout& lookout)
        : socket_(socket), buffer_(buffer), parser_(parser), lookout_(lookout) {}

    bhttp::request_header<>& head() override { return parser_.head(); }

    bool body_pending() const override { return !parser_.is_done(); }

    asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t limit) override {
        std::string out;
        if (parser_.is_done()) co_return out;
        const auto declared = parser_.content_length();
        if (declared && *declared > limit) co_return std::unexpected(BodyError{true, {}});
        if (!(co_await send_continue())) {
            broken_ = true;
            co_return std::unexpected(BodyError{false, "The connection failed."});
        }
        // Memory follows the bytes that actually arrive, not what the head announces.
        if (declared) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*declared, 1024 * 1024)));
        while (!parser_.is_done()) {
            std::size_t room = 64 * 1024;
            if (declared) room = static_cast<std::size_t>(std::min<std::uint64_t>(*declared - out.size() + 1, 256 * 1024));
            room = std::min(room, limit + 1 - out.size());
            const std::size_t before = out.size();
            out.resize(before + room);
            parser_.sink(out.data() + before, room);
            auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser_, use_tuple);
            out.resize(before + (room - parser_.room()));
            parser_.sink(nullptr, 0);
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) {
                // The rest of this body will never come (the peer's end of file among
                // others): the connection carries nothing after this request's answer.
                broken_ = true;
                co_return std::unexpected(BodyError{false, ec.message()});
            }
            if (out.size() > limit) co_return std::unexpected(BodyError{true, {}});
        }
        co_return out;
    }

    Departure& watch_departure() override { return lookout_.watch(); }

    void end_watch() override { lookout_.end_watch(); }

    bool peer_gone() const override { return wire::peer_state(socket_) == wire::PeerState::gone; }

    // Reads and drops what is left of the body, when it is small; false when the
    // connection cannot carry another request.
    asio::awaitable<bool> drain() {
        if (parser_.is_done()) co_return true;
        const auto remaining = parser_.content_length_remaining();
        if (!remaining || *remaining > drain_limit) co_return false;
        std::array<char, 8192> scratch;
        while (!parser_.is_done()) {
            parser_.sink(scratch.data(), scratch.size());
            auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser_, use_tuple);
            parser_.sink(nullptr, 0);
            if (ec && ec != bhttp::error::need_buffer) co_return false;
        }
        co_return true;
    }

    // Whether another request may follow this one's answer on the connection.
    bool reusable() const {
        if (broken_ || lookout_.ended()) return false;
        if (parser_.is_done()) return true;
        const auto remaining = parser_.content_length_remaining();
        return remaining && *remaining <= drain_limit;
    }

private:
    // A client that asked to be told before it sends its body is told so now.
    asio::awaitable<bool> send_continue() {
        if (continued_) co_return true;
        continued_ = true;
        const auto expect = head().find(bhttp::field::expect);
        if (expect == head().end() || !wire::iequals(expect->value(), "100-continue") || head().version() < 11) co_return true;
        static constexpr std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(line), use_tuple);
        co_return !ec;
    }

    tcp::socket& socket_;
    ReadBuffer& buffer_;
    RequestParser& parser_;
    Lookout& lookout_;
    bool continued_ = false;
    bool broken_ = false;
};

// Writes the answer; false when the connection must end after it (a failure, a body
// delimited by closing, or a stream that broke off).
asio::awaitable<bool> write_response(tcp::socket& socket, Response& response, const WriteContext& context,
                                     AnswerRoom& room) {
    std::unique_ptr<char[]>& chunk_buffer = room.chunk;
    const unsigned status = response.head.result_int();
    const bool bodiless = status < 200 || status == 204 || status == 304;
    Framing framing;
    framing.close = !context.keep_alive;
    if (status == 101) {
        framing.close = false;
    } else if (bodiless) {
        framing.kind = Framing::Kind::none;
    } else if (response.stream) {
        if (const auto length = response.stream->content_length()) {
            framing.kind = Framing::Kind::length;
            framing.length = *length;
        } else if (context.head_request) {
            framing.kind = Framing::Kind::none;
        } else if (!context.http10) {
            framing.kind = Framing::Kind::chunked;
        } else {
            framing.kind = Framing::Kind::until_close;
            framing.close = true;
        }
    } else {
        framing.kind = Framing::Kind::length;
        framing.length = response.body.empty() ? response.fixed_body.size() : response.body.size();
    }
    framing.keep_alive_header = context.http10 && !framing.close && status != 101;
    serialize_head(response.head, framing, room.head);
    const std::string& head = room.head;
    const bool send_body = !bodiless && !context.head_request && status != 101;

    if (!response.stream) {
        const std::string_view body = response.body.empty() ? response.fixed_body : std::string_view(response.body);
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(send_body ? body : "")};
        auto ec = wire::send_now(socket, buffers);
        if (!ec && asio::buffer_size(buffers) > 0) ec = co_await wire::write_rest(socket, buffers);
        co_return !ec && !framing.close;
    }

    // The engine's body: passed on as it arrives, so that events flow at once. A body of
    // announced length is complete data, not a feed of events: its first piece goes out
    // with the head, in one write. (One read and one write in the loop: each place that
    // waits takes room in the coroutine's frame, and a small frame is recycled per thread.)
    bool head_out = false;
    if (!(send_body && framing.kind == Framing::Kind::length && framing.length > 0)) {
        std::array<asio::const_buffer, 1> head_only{asio::buffer(head)};
        if (co_await wire::write_all(socket, head_only)) co_return false;
        if (!send_body) co_return !framing.close;
        head_out = true;
    }
    if (!chunk_buffer) chunk_buffer = ChunkBuffers::take();
    std::uint64_t sent = 0;
    std::array<char, 20> size_line{};
    // Read to the end even past the announced length: the sender's connection is only
    // reusable once its body has been seen whole.
    for (;;) {
        const asio::mutable_buffer piece(chunk_buffer.get(), stream_chunk);
        // (Not a conditional expression: this compiler destroys the result of a co_await
        // inside one twice.)
        std::optional<Result<std::size_t>> got = response.stream->read_now(piece);
        if (!got) got = co_await response.stream->read(piece);
        if (!*got) co_return false;
        const std::size_t n = **got;
        const bool ended = n == 0;
        bool broken = false;  // the sender broke its announced length
        std::array<asio::const_buffer, 4> out;
        std::size_t count = 0;
        if (!head_out) out[count++] = asio::buffer(head);
        if (framing.kind == Framing::Kind::length) {
            const auto allowed = static_cast<std::size_t>(std::min<std::uint64_t>(n, framing.length - sent));
            if (allowed > 0) out[count++] = asio::buffer(chunk_buffer.get(), allowed);
            sent += allowed;
            broken = allowed < n || (ended && sent != framing.length);
        } else if (framing.kind == Framing::Kind::chunked) {
            if (ended) {
                out[count++] = asio::buffer("0\r\n\r\n", 5);
            } else {
                const auto digits = std::to_chars(size_line.data(), size_line.data() + 16, n, 16).ptr;
                std::memcpy(digits, "\r\n", 2);
                out[count++] = asio::buffer(size_line.data(), static_cast<std::size_t>(digits + 2 - size_line.data()));
                out[count++] = asio::buffer(chunk_buffer.get(), n);
                out[count++] = asio::buffer("\r\n", 2);
            }
        } else if (!ended) {
            out[count++] = asio::buffer(chunk_buffer.get(), n);
        }
        const std::span<asio::const_buffer> pending(out.data(), count);
        auto ec = wire::send_now(socket, pending);
        if (!ec && asio::buffer_size(pending) > 0) ec = co_await wire::write_rest(socket, pending);
        if (ec) co_return false;
        head_out = true;
        if (broken) co_return false;
        if (ended) co_return !framing.close;
    }
}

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
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), use_tuple);
            if (ec) co_return;
            total += n;
        }
    };
    co_await (read_rest() || limit.async_wait(use_tuple));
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
std::size_t beyond_start(std::size_t bytes) { return bytes > head_buffer_start ? bytes - head_buffer_start : 0; }

// A connection's memory beyond the usual: its heads' share of the gate's budget, and the
// trim that gives the heap back once something large has been let go, whether the
// connection waits for its next request or ends, however it ends.
class ConnectionMemory {
public:
    explicit ConnectionMemory(const GateRef& state) : state_(state), share_(state->heads) {}
    ~ConnectionMemory() { settle(); }
    ConnectionMemory(const ConnectionMemory&) = delete;
    ConnectionMemory& operator=(const ConnectionMemory&) = delete;

    // What the head holds now; false when the budget has no room for it.
    bool hold(std::size_t bytes) {
        if (!share_.hold(bytes)) return false;
        if (bytes > 0) grew_ = true;
        return true;
    }
    // Something large that the share did not count (a buffer a body grew) is let go.
    void grew() { grew_ = true; }
    // Nothing large is held any more.
    void settle() {
        share_.hold(0);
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
    if (!(co_await wire::write_all(socket, data))) co_await linger_close(socket);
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
        default:
            return false;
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

std::string serialize_head(const bhttp::response_header<>& head, const Framing& framing) {
    std::string out;
    serialize_head(head, framing, out);
    return out;
}

void serialize_head(const bhttp::response_header<>& head, const Framing& framing, std::string& out) {
    std::size_t estimate = 96;
    for (const auto& field : head) estimate += field.name_string().size() + field.value().size() + 4;
    out.clear();
    out.reserve(estimate);
    const unsigned status = head.result_int();
    out += "HTTP/1.1 "sv;
    append_number(out, status);
    out += ' ';
    const std::string_view reason = head.reason();
    if (wire::valid_field_value(reason)) {
        out += reason;
    } else {
        const auto standard = bhttp::obsolete_reason(head.result());
        out.append(standard.data(), standard.size());
    }
    out += "\r\n"sv;
    bool has_date = false;
    for (const auto& field : head) {
        const std::string_view name = field.name_string();
        const std::string_view value = field.value();
        const auto known = field.name();
        // A known field's name is the library's own spelling; only other names need a look.
        if (known == bhttp::field::unknown && (name.empty() || !wire::valid_field_value(name))) continue;
        if (!wire::valid_field_value(value)) continue;
        if (known == bhttp::field::content_length || known == bhttp::field::transfer_encoding ||
            known == bhttp::field::keep_alive || known == bhttp::field::proxy_connection) {
            continue;
        }
        if (known == bhttp::field::connection && status != 101) continue;
        if (known == bhttp::field::date) has_date = true;
        append_lower(out, name);
        out += ": "sv;
        out += value;
        out += "\r\n"sv;
    }
    if (!has_date) {
        out += "date: "sv;
        out += http_date();
        out += "\r\n"sv;
    }
    switch (framing.kind) {
        case Framing::Kind::length:
            out += "content-length: "sv;
            append_number(out, framing.length);
            out += "\r\n"sv;
            break;
        case Framing::Kind::chunked:
            out += "transfer-encoding: chunked\r\n"sv;
            break;
        case Framing::Kind::none:
        case Framing::Kind::until_close:
            break;
    }
    if (framing.close) {
        out += "connection: close\r\n"sv;
    } else if (framing.keep_alive_header) {
        out += "connection: keep-alive\r\n"sv;
    }
    out += "\r\n"sv;
}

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
        auto [wait_error] = co_await listener.async_wait(tcp::acceptor::wait_read, use_tuple);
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
                    co_await pause.async_wait(use_tuple);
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
            asio::co_spawn(worker, serve_connection(std::move(socket), state), asio::detached);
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
        ReadBuffer buffer(head_limit);
        AnswerRoom room;
        std::optional<RequestParser> parser;
        Lookout lookout(socket);
        for (;;) {
            // Nothing sized by the last request outlives it: its head goes before the wait
            // for the next request.
            parser.reset();
            if (buffer.capacity() > head_buffer_start) memory.grew();
            if (buffer.size() == 0) {
                // An idle connection holds no read buffer, so that many kept-alive
                // connections cost little: it waits for the next bytes first.
                buffer.shrink_to_fit();
                room.settle();
                memory.settle();
                if (co_await lookout.readable()) co_return;
                buffer.reserve(head_buffer_start);
            } else {
                co_await lookout.settle();
                if (buffer.capacity() > head_buffer_start) settle_idle_buffer(buffer);
                memory.settle();
            }
            lookout.deliver(buffer);
            parser.emplace();
            // The head may take the buffer's starting room freely; beyond it, each step of
            // growth is taken from the gate's budget for heads, and a head that finds no
            // room there is refused (431), as one over the limit is.
            std::size_t head_room = std::max(head_buffer_start, buffer.capacity());
            if (!memory.hold(beyond_start(head_room))) {
                co_await refuse_head(socket, bhttp::status::request_header_fields_too_large);
                co_return;
            }
            buffer.max_size(head_room);
            // Once the socket is readable the head is nearly always there whole: it is read
            // at once, and waited for only when it is not.
            boost::system::error_code read_error;
            std::size_t head_bytes = 0;
            for (;;) {
                head_bytes += bhttp::read_header(socket, buffer, *parser, read_error);
                if (wire::would_block(read_error)) {
                    std::size_t more = 0;
                    std::tie(read_error, more) = co_await bhttp::async_read_header(socket, buffer, *parser, use_tuple);
                    head_bytes += more;
                }
                if (read_error != bhttp::error::buffer_overflow || head_room >= head_limit) break;
                const std::size_t wider = std::min(head_limit, 2 * head_room);
                if (!memory.hold(beyond_start(wider))) break;
                head_room = wider;
                buffer.max_size(head_room);
            }
            buffer.max_size(head_limit);
            if (read_error) {
                if (const auto answer = parse_failure_answer(read_error)) co_await refuse_head(socket, *answer);
                co_return;
            }
            // The parsed fields are the head's one copy: the read buffer goes back to its
            // starting room at once, keeping what followed the head.
            if (buffer.capacity() > head_buffer_start) settle_idle_buffer(buffer);
            if (!memory.hold(beyond_start(buffer.capacity()) + beyond_start(head_bytes))) {
                co_await refuse_head(socket, bhttp::status::request_header_fields_too_large);
                co_return;
            }
            const auto& head = parser->head();
            if (head.version() != 10 && head.version() != 11) co_return;
            if (const auto answer = parser->refusal(head_bytes)) {
                co_await refuse_head(socket, *answer);
                co_return;
            }

            WriteContext context;
            context.http10 = head.version() == 10;
            context.head_request = head.method() == bhttp::verb::head;
            const bool wants_keep_alive = parser->keep_alive();

            ConnectionRequest request(socket, buffer, *parser, lookout);
            Response response = co_await handle_request(state, request);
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
        // A failure of one connection ends that connection only.
    }
}

}  // namespace corvane::gate::server
