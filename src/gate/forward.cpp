// The client that forwards phone requests to the engine.
#include "gate/forward.hpp"

#include "gate/engine_head.hpp"
#include "gate/per_thread.hpp"
#include "gate/server/wire.hpp"

#include "bytes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace corvane::gate {

namespace {

using Clock = std::chrono::steady_clock;
using ascii::iequals;
using server::wire::didnt_answer;
using namespace std::string_view_literals;

// The engine (Node) closes a connection that stays idle for about 5 s; one idle for
// longer than this is not worth the risk of sending into its closing.
constexpr auto kIdleLimit = std::chrono::seconds(4);
constexpr std::size_t kMaxIdle = 64;

bool idempotent(bhttp::verb method) noexcept {
    using bhttp::verb;
    return method == verb::get || method == verb::head || method == verb::options || method == verb::put ||
           method == verb::delete_;
}

using AnswerParser = bhttp::response_parser<bhttp::buffer_body>;

// One engine connection with what its exchanges need, kept together while the
// connection waits in the pool so that the next request on it allocates nothing new.
struct Exchange {
    // Reads take what the buffer has room for, and an empty one takes 512 bytes: without
    // room made at once a short answer would arrive, and be passed on, in several pieces.
    explicit Exchange(tcp::socket s) : socket(std::move(s)) { buffer.reserve(server::wire::kHeadBufferStart); }
    tcp::socket socket;
    beast::flat_buffer buffer;
    std::string head;  // the request head sent on it
    std::optional<AnswerParser> parser;
};

// Idle connections to the engine, newest last. Each I/O context has its own, so that a
// connection is only ever used on the thread it was opened on.
class Pool {
public:
    Pool(asio::any_io_executor executor, EngineBase base) : executor_(std::move(executor)), base_(std::move(base)) {}

    const EngineBase& base() const noexcept { return base_; }

    // A connection left open by an earlier exchange, if any. With `look`, one the engine
    // has closed since (or that holds bytes nobody asked for) is passed over, at the cost
    // of a system call: a request that may not run twice is never sent into a closing
    // connection. Without it a dead connection shows as a failure before any answer, and
    // the request goes again on a fresh one.
    std::unique_ptr<Exchange> take(bool look) {
        std::vector<std::unique_ptr<Exchange>> stale;
        std::unique_ptr<Exchange> found;
        {
            const std::lock_guard guard(lock_);
            const auto now = Clock::now();
            while (!idle_.empty() && now - idle_.front().since > kIdleLimit) {
                stale.push_back(std::move(idle_.front().exchange));
                idle_.pop_front();
            }
            while (!idle_.empty() && !found) {
                auto exchange = std::move(idle_.back().exchange);
                idle_.pop_back();
                if (!look || still_open(exchange->socket)) {
                    found = std::move(exchange);
                } else {
                    stale.push_back(std::move(exchange));
                }
            }
        }
        return found;  // the stale ones close here, outside the lock
    }

    void put(std::unique_ptr<Exchange> exchange) {
        exchange->parser.reset();
        std::unique_ptr<Exchange> evicted;
        const std::lock_guard guard(lock_);
        idle_.push_back(Idle{std::move(exchange), Clock::now()});
        if (idle_.size() > kMaxIdle) {
            evicted = std::move(idle_.front().exchange);
            idle_.pop_front();
        }
    }

    asio::awaitable<Result<std::unique_ptr<Exchange>>> connect(asio::cancellation_slot cancel) {
        auto socket = co_await server::wire::connect_engine(executor_, base_.host, base_.port, cancel);
        CO_TRY(socket);
        co_return std::make_unique<Exchange>(std::move(*socket));
    }

private:
    struct Idle {
        std::unique_ptr<Exchange> exchange;
        Clock::time_point since;
    };

    // An idle connection the engine has closed (or that holds bytes nobody asked for)
    // reads at once; a healthy one would block.
    static bool still_open(tcp::socket& socket) {
        return server::wire::peer_state(socket) == server::wire::PeerState::quiet;
    }

    asio::any_io_executor executor_;
    const EngineBase base_;
    std::mutex lock_;
    std::deque<Idle> idle_;
};

// The engine's answer body, read from its connection as the phone's side asks for more;
// the connection goes back to the pool once the body has been read to its end.
class EngineBody final : public server::BodySource {
public:
    EngineBody(std::shared_ptr<Pool> pool, std::unique_ptr<Exchange> exchange)
        : pool_(std::move(pool)), exchange_(std::move(exchange)) {
        const auto length = exchange_->parser->content_length();
        if (length) length_ = *length;
    }
    ~EngineBody() override { release(); }

    std::optional<std::uint64_t> content_length() const override { return length_; }

    // Only what has arrived already: the socket itself is read by `read`, once, so that a
    // body that pauses costs no second read that finds nothing before the wait.
    std::optional<Result<std::size_t>> read_now(asio::mutable_buffer into) override {
        if (!exchange_) return 0;
        auto& parser = *exchange_->parser;
        auto& buffer = exchange_->buffer;
        while (!parser.is_done()) {
            if (into.size() == 0) return 0;
            // The parser keeps `into` as where the body goes: `read` waits for it there.
            auto& body = parser.get().body();
            body.data = into.data();
            body.size = into.size();
            body.more = true;
            if (buffer.size() == 0) return std::nullopt;
            boost::system::error_code ec;
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec == bhttp::error::need_more) return std::nullopt;
            if (auto got = taken(into, ec)) return got;
        }
        release();
        return 0;
    }

    asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer into) override {
        for (;;) {
            if (auto now = read_now(into)) co_return std::move(*now);
            auto [ec, n] = co_await bhttp::async_read_some(exchange_->socket, exchange_->buffer, *exchange_->parser,
                                                           server::kUseTuple);
            if (auto got = taken(into, ec)) co_return std::move(*got);
        }
    }

private:
    // What one read of the parser put into `into`: nothing when it took no body bytes (a
    // chunk's size line, say) and the body goes on.
    std::optional<Result<std::size_t>> taken(asio::mutable_buffer into, boost::system::error_code ec) {
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
            exchange_.reset();
            return fail(didnt_answer(ec));
        }
        const std::size_t got = into.size() - exchange_->parser->get().body().size;
        if (got > 0) return got;
        return std::nullopt;
    }

    // A connection whose answer ended cleanly stays open for the next request; one
    // abandoned halfway is closed.
    void release() {
        if (!exchange_) return;
        auto& parser = *exchange_->parser;
        if (parser.is_done() && parser.keep_alive() && !parser.need_eof() && exchange_->buffer.size() == 0) {
            pool_->put(std::move(exchange_));
        }
        exchange_.reset();
    }

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Exchange> exchange_;
    std::optional<std::uint64_t> length_;
};

class EmptyBody final : public server::BodySource {
public:
    std::optional<std::uint64_t> content_length() const override { return 0; }
    asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer) override { co_return 0; }
};

}  // namespace

namespace {

// The pools of one I/O context, one per forwarder, kept by the context itself: they go
// when it goes, so that a context made later, even at the same address, starts with
// none, and no pool outlives the context its connections belong to. (See per_thread.hpp.)
class ContextPools final : public asio::execution_context::service {
public:
    using key_type = ContextPools;
    static inline asio::execution_context::id id;

    explicit ContextPools(asio::execution_context& context) : service(context) {}

    std::shared_ptr<Pool> pool(std::uint64_t forwarder, const asio::any_io_executor& executor, const EngineBase& base) {
        const std::lock_guard guard(lock_);
        auto& slot = pools_[forwarder];
        if (!slot) slot = std::make_shared<Pool>(executor, base);
        return slot;
    }

private:
    // The idle connections close while the context's services are still there.
    void shutdown() override {
        std::map<std::uint64_t, std::shared_ptr<Pool>> gone;
        {
            const std::lock_guard guard(lock_);
            gone.swap(pools_);
        }
    }

    std::mutex lock_;
    std::map<std::uint64_t, std::shared_ptr<Pool>> pools_;
};

}  // namespace

// Each forwarder has a number of its own, by which every context keeps its pool.
struct Forwarder::Impl {
    explicit Impl(Result<EngineBase> parsed) : base(std::move(parsed)) {}

    std::shared_ptr<Pool> pool_for(const asio::any_io_executor& executor) {
        auto& context = asio::query(executor, asio::execution::context);
        return asio::use_service<ContextPools>(context).pool(number, executor, *base);
    }

    const Result<EngineBase> base;
    const std::uint64_t number = next_owner_number();
};

// Every pool is made on the context of the request that first needs it.
Forwarder::Forwarder(asio::any_io_executor, std::string engine_base)
    : impl_(std::make_unique<Impl>(parse_engine_base(engine_base))) {}

Forwarder::~Forwarder() = default;

asio::awaitable<Result<EngineAnswer>> Forwarder::forward(const bhttp::request_header<>& phone_request, bool upgrade,
                                                         const std::string& body, const std::string& engine_token,
                                                         server::Departure* departure) {
    CO_TRY(impl_->base);
    const std::shared_ptr<Pool> pool = impl_->pool_for(co_await asio::this_coro::executor);
    const bool head_request = phone_request.method() == bhttp::verb::head;
    // Every wait on the engine ends when the phone leaves; between waits its leaving is
    // looked at before the next one starts.
    const asio::cancellation_slot gone = departure ? departure->slot() : asio::cancellation_slot();
    const auto watched = [gone] { return asio::bind_cancellation_slot(gone, server::kUseTuple); };
    const auto left = [departure] { return departure != nullptr && departure->left(); };

    // A reused connection that fails before any byte of the answer arrived was most
    // likely closed by the engine while idle: the request goes once more on a fresh one
    // when the engine cannot have read it whole, or when running it twice does no harm.
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Exchange> exchange = attempt == 0 ? pool->take(!idempotent(phone_request.method())) : nullptr;
        const bool was_reused = exchange != nullptr;
        if (!exchange) {
            if (left()) co_return fail(std::string(server::kPhoneLeft));
            auto fresh = co_await pool->connect(gone);
            CO_TRY(fresh);
            exchange = std::move(*fresh);
        }
        CO_TRY(engine_request(phone_request, upgrade, pool->base(), body.size(), engine_token, exchange->head));

        std::array<asio::const_buffer, 2> request{asio::buffer(exchange->head), asio::buffer(body)};
        if (left()) co_return fail(std::string(server::kPhoneLeft));
        auto write_error = server::wire::send_now(exchange->socket, request);
        if (!write_error && asio::buffer_size(request) > 0) {
            write_error = co_await server::wire::write_rest(exchange->socket, request, gone);
        }
        if (write_error) {
            if (left()) co_return fail(std::string(server::kPhoneLeft));
            if (was_reused) continue;
            co_return fail(didnt_answer(write_error));
        }

        boost::system::error_code read_error;
        bool got_some = false;
        for (;;) {
            auto& parser = exchange->parser.emplace();
            parser.header_limit(static_cast<std::uint32_t>(server::wire::kHeadLimit));
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            if (head_request) parser.skip(true);
            // Right after the request nothing can have come yet: a read takes the answer's
            // first bytes when they come (a wait for readiness instead would change the
            // poller's interest list on every request), and the parser takes the rest of the
            // head by direct calls.
            read_error = asio::error::would_block;
            if (exchange->buffer.size() > 0) {
                bhttp::read_header(exchange->socket, exchange->buffer, parser, read_error);
            }
            while (server::wire::would_block(read_error)) {
                if (left()) co_return fail(std::string(server::kPhoneLeft));
                auto& buffer = exchange->buffer;
                std::size_t n = 0;
                std::tie(read_error, n) = co_await exchange->socket.async_read_some(
                    buffer.prepare(beast::read_size(buffer, server::wire::kHeadBufferStart)), watched());
                buffer.commit(n);
                // The end of the stream is the parser's to judge (a head cut short, or
                // none at all).
                if (!read_error || read_error == asio::error::eof) {
                    bhttp::read_header(exchange->socket, exchange->buffer, parser, read_error);
                }
            }
            got_some = got_some || parser.got_some();
            if (read_error) break;
            const unsigned status = parser.get().result_int();
            // Interim answers (100 Continue, 103 Early Hints) say nothing the phone needs.
            if (status < 100 || status >= 200 || status == 101) break;
        }
        if (read_error) {
            if (left()) co_return fail(std::string(server::kPhoneLeft));
            // The whole request went out: the engine may have acted on it before the
            // connection broke, so only a request that may safely run twice goes again.
            if (was_reused && !got_some && idempotent(phone_request.method())) continue;
            co_return fail(didnt_answer(read_error));
        }

        EngineAnswer answer;
        // The parser reads the body by its own state, not by these fields: they move out.
        answer.head = std::move(exchange->parser->get().base());
        if (answer.head.result() == bhttp::status::switching_protocols) {
            answer.body = std::make_unique<EmptyBody>();
            // A switch nobody asked for leaves nothing usable on this connection.
            if (upgrade) {
                answer.upgraded = std::make_shared<server::Upgraded>(
                    server::Upgraded{std::move(exchange->socket), std::move(exchange->buffer)});
            }
            co_return answer;
        }
        answer.body = std::make_unique<EngineBody>(pool, std::move(exchange));
        co_return answer;
    }
}

}  // namespace corvane::gate
