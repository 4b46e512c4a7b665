// The screen bridge: one viewer WebSocket relayed to its own TCP connection with the
// local VNC server. The gate never looks inside the RFB traffic; it only frames it.
#include "gate/screen.hpp"
#include "gate/server/wire.hpp"
#include "gate/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <span>
#include <utility>

namespace corvane::gate::screen {
namespace {

using boost::system::error_code;

// Each read from the VNC server becomes one message of at most this many bytes, read in
// behind room for its frame head so that head and payload leave in one write.
constexpr std::size_t kRelaySize = 65536;
// What the page's side reads at a time, and the room kept between messages: a larger
// buffer, grown for one big message, is given back once that message has gone.
constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kKeptRoom = 131072;
// A loop that never has to wait still lets everything else on the strand run after at
// most this many passes. Letting go costs a hand-over to another thread, so the VNC
// direction does it sooner only when something is known to be waiting.
constexpr int kMostTurns = 64;

using server::wire::read_now;
using server::wire::write_now;

// Everything of one bridge runs on one strand, which is also where an abort closes the
// sockets: no socket is ever touched from two threads at once. The two directions are
// two loops that each wait on their own input for as long as it takes; the first to end
// ends the bridge, and nothing pending is cancelled before then.
class Bridge final : public PendingBridge, public std::enable_shared_from_this<Bridge> {
public:
    Bridge(asio::any_io_executor executor, server::Upgraded phone, std::uint16_t port)
        : strand_(asio::make_strand(executor)),
          phone_(std::move(phone.socket)),
          place_(std::move(phone.place)),
          vnc_(strand_),
          port_(port),
          write_done_(strand_, asio::steady_timer::time_point::max()),
          linger_(strand_),
          input_(websocket::kFrameLimit + 14) {
        // The page may have sent its first frames right behind the handshake.
        const auto early = phone.leftover.data();
        asio::buffer_copy(input_.prepare(early.size()), early);
        input_.commit(early.size());
    }

    void start() override { asio::co_spawn(strand_, run(shared_from_this()), asio::detached); }

    void abort() override {
        abort_asked_.store(true, std::memory_order_relaxed);
        asio::post(strand_, [self = shared_from_this()] {
            self->aborted_ = true;
            self->close_both();
        });
    }

    bool finished() const override { return finished_.load(std::memory_order_acquire); }

private:
    static asio::awaitable<void> run(std::shared_ptr<Bridge> self) {
        if (self->aborted_) co_return self->finish();
        const tcp::endpoint vnc(asio::ip::address_v4::loopback(), self->port_);
        auto [connect_error] = co_await self->vnc_.async_connect(vnc, server::kUseTuple);
        error_code ignored;
        self->phone_.non_blocking(true, ignored);
        if (connect_error || self->aborted_) {
            // The page still hears a proper end, and its answer to it is read below.
            co_await self->end_relay(false);
            self->loops_running_ = 1;
            co_await phone_to_vnc(self);
            co_return;
        }
        self->vnc_.set_option(tcp::no_delay(true), ignored);
        // Each message leaves in one write, so holding small ones back gains nothing.
        self->phone_.set_option(tcp::no_delay(true), ignored);
        self->vnc_.non_blocking(true, ignored);
        self->relay_ = std::make_unique<char[]>(websocket::kMaxHead + kRelaySize);  // zero-filled, once
        self->loops_running_ = 2;
        asio::co_spawn(self->strand_, vnc_to_phone(self), asio::detached);
        co_await phone_to_vnc(self);
    }

    static asio::awaitable<void> vnc_to_phone(std::shared_ptr<Bridge> self) {
        char* const payload = self->relay_.get() + websocket::kMaxHead;
        int turns = 0;  // messages since the strand was last let go
        for (;;) {
            auto [ec, n] = co_await read_now(self->vnc_, asio::buffer(payload, kRelaySize));
            if (ec || n == 0 || self->ending_) break;
            std::array<unsigned char, websocket::kMaxHead> head{};
            const std::size_t head_size = websocket::frame_head(websocket::Opcode::binary, n, head);
            char* const frame = payload - head_size;
            std::memcpy(frame, head.data(), head_size);
            if (!(co_await self->send(asio::buffer(frame, head_size + n)))) break;
            if (++turns == kMostTurns || self->turn_wanted()) {
                turns = 0;
                co_await self->give_turn();
            }
        }
        co_await self->end_relay(false);
        self->loop_ended();
    }

    static asio::awaitable<void> phone_to_vnc(std::shared_ptr<Bridge> self) {
        websocket::MessageReader reader;
        std::size_t needed = 0;
        int turns = 0;  // passes since the strand was last let go
        for (bool open = true; open;) {
            if (++turns == kMostTurns) {
                turns = 0;
                co_await self->give_turn();
            }
            if (self->input_.size() < needed || self->input_.size() == 0) {
                const std::size_t missing = needed > self->input_.size() ? needed - self->input_.size() : 0;
                const std::size_t room =
                    std::min(std::max(missing, kReadChunk), self->input_.max_size() - self->input_.size());
                if (room == 0) break;
                self->awaiting_page_ = true;
                auto [ec, n] = co_await read_now(self->phone_, self->input_.prepare(room));
                self->awaiting_page_ = false;
                if (ec) break;
                self->input_.commit(n);
            }
            const auto data = self->input_.data();
            const auto step = reader.next(std::span<char>(static_cast<char*>(data.data()), data.size()));
            using Kind = websocket::MessageReader::Step::Kind;
            switch (step.kind) {
                case Kind::more: needed = step.needed; continue;
                case Kind::message: {
                    open = !(co_await write_now(self->vnc_, asio::buffer(step.payload)));
                    reader.message_used();
                    break;
                }
                case Kind::ping: {
                    // A ping carries at most 125 bytes, so its pong has a two-byte head.
                    std::array<unsigned char, websocket::kMaxHead + 125> pong{};
                    const std::size_t head_size = websocket::frame_head(websocket::Opcode::pong, step.payload.size(),
                                                                        std::span(pong).first<websocket::kMaxHead>());
                    std::memcpy(pong.data() + head_size, step.payload.data(), step.payload.size());
                    open = co_await self->send(asio::buffer(pong.data(), head_size + step.payload.size()));
                    break;
                }
                case Kind::skip: break;
                case Kind::close:
                case Kind::failed: open = false; break;
            }
            needed = 0;
            self->input_.consume(step.consumed);
            // What a large frame took goes back once it has been used, keeping the start of
            // the next frame when it came with it.
            if (self->input_.capacity() > kKeptRoom && self->input_.size() <= kReadChunk) self->input_.shrink_to_fit();
        }
        co_await self->end_relay(true);
        self->loop_ended();
    }

    // One writer at a time on the page's connection: the relayed messages and the pongs
    // take turns, each frame written whole.
    asio::awaitable<bool> send(asio::const_buffer frame) {
        if (writing_) {
            ++senders_waiting_;
            while (writing_) co_await write_done_.async_wait(server::kUseTuple);
            --senders_waiting_;
        }
        if (aborted_ || phone_broken_) co_return false;
        writing_ = true;
        const error_code ec = co_await write_now(phone_, frame);
        writing_ = false;
        write_done_.cancel();
        if (ec) phone_broken_ = true;
        co_return !ec;
    }

    // The first loop to end tells the page with a Close frame that has no status code and
    // lets go of the VNC connection, which ends the other loop at its pending wait. When
    // the page has not finished yet, its side is read a little longer, so that its answer
    // to the Close is taken rather than reset.
    asio::awaitable<void> end_relay(bool page_done) {
        if (ending_) co_return;
        ending_ = true;
        error_code ignored;
        vnc_.close(ignored);
        const bool told = !aborted_ && co_await send(asio::buffer(websocket::kBareClose));
        if (page_done || !told) co_return close_both();
        phone_.shutdown(tcp::socket::shutdown_send, ignored);
        linger_.expires_after(std::chrono::seconds(2));
        linger_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->close_both();
        });
    }

    // Lets whatever else waits for the strand run before this loop goes on.
    asio::awaitable<void> give_turn() { co_await asio::post(strand_, asio::use_awaitable); }

    // Whether the VNC direction should let go of the strand now: an abort or a pong waits
    // for it, or the page has sent something while its loop waits for input.
    bool turn_wanted() {
        if (abort_asked_.load(std::memory_order_relaxed) || senders_waiting_ > 0) return true;
        if (!awaiting_page_) return false;
        error_code ec;
        return phone_.available(ec) > 0 || ec;
    }

    void loop_ended() {
        if (--loops_running_ == 0) finish();
    }

    // The registry may hold the bridge until the phone's next one: what it held goes now,
    // its place under the connection limit first.
    void finish() {
        linger_.cancel();
        close_both();
        place_.release();
        relay_.reset();
        input_.clear();
        input_.shrink_to_fit();
        finished_.store(true, std::memory_order_release);
    }

    void close_both() {
        error_code ignored;
        phone_.shutdown(tcp::socket::shutdown_both, ignored);
        phone_.close(ignored);
        vnc_.close(ignored);
    }

    asio::strand<asio::any_io_executor> strand_;
    tcp::socket phone_;
    server::ConnectionPlace place_;
    tcp::socket vnc_;
    const std::uint16_t port_;
    asio::steady_timer write_done_;
    asio::steady_timer linger_;
    beast::flat_buffer input_;
    std::unique_ptr<char[]> relay_;
    // On the strand:
    bool aborted_ = false;
    bool ending_ = false;
    bool writing_ = false;
    int senders_waiting_ = 0;
    bool awaiting_page_ = false;
    bool phone_broken_ = false;
    int loops_running_ = 0;
    std::atomic<bool> abort_asked_{false};
    std::atomic<bool> finished_{false};
};

}  // namespace

std::shared_ptr<PendingBridge> prepare_bridge(asio::any_io_executor executor, server::Upgraded phone,
                                              std::uint16_t port) {
    return std::make_shared<Bridge>(std::move(executor), std::move(phone), port);
}

}  // namespace corvane::gate::screen
