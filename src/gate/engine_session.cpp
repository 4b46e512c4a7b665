#include "gate/engine_session.hpp"

#include "gate/engine_head.hpp"
#include "gate/per_thread.hpp"
#include "gate/server/wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>

namespace corvane::gate {

namespace {

using server::wire::didnt_answer;
constexpr auto kSignInLimit = std::chrono::seconds(10);

using Token = std::shared_ptr<const std::string>;
// A channel with room for one message works as an asynchronous lock: sending takes it
// (waiting while it is full), receiving lets it go and admits the next waiting sender.
using AsyncLock = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class LockHold {
public:
    explicit LockHold(AsyncLock& lock) : lock_(lock) {}
    ~LockHold() {
        lock_.try_receive([](boost::system::error_code) {});
    }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

private:
    AsyncLock& lock_;
};

}  // namespace

struct EngineSession::Impl {
    Impl(asio::any_io_executor ex, std::string base_text, std::string secret)
        : executor(std::move(ex)), base(parse_engine_base(base_text)), password(std::move(secret)), lock(executor, 1) {}

    asio::awaitable<Result<std::string>> sign_in();

    asio::any_io_executor executor;
    Result<EngineBase> base;
    std::string password;
    // Read without the lock once signed in, so that forwarded requests never queue
    // behind each other for the token; the lock is held only around a sign-in.
    std::atomic<Token> token;
    // Counts the changes of `token`, each made after the change itself.
    std::atomic<std::uint64_t> version{0};
    // Tells sessions apart in the threads' copies (see per_thread.hpp).
    const std::uint64_t id = next_owner_number();
    AsyncLock lock;

    void changed() { version.fetch_add(1, std::memory_order_release); }

    // The token as this thread last saw it, while it is still the one held. Reading the
    // shared holder takes a lock and counts a reference on a line that every thread
    // writes; the version changes only with the token.
    const Token& current() {
        struct Seen {
            std::uint64_t session = 0;
            std::uint64_t version = 0;
            Token token;
        };
        thread_local Seen seen;
        const std::uint64_t now = version.load(std::memory_order_acquire);
        if (seen.session != id || seen.version != now) seen = Seen{id, now, token.load()};
        return seen.token;
    }
};

EngineSession::EngineSession(asio::any_io_executor executor, std::string base, std::string password)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(base), std::move(password))) {}

EngineSession::~EngineSession() = default;

asio::awaitable<Result<std::string>> EngineSession::token() {
    if (const Token& held = impl_->current()) co_return *held;
    auto [lock_error] = co_await impl_->lock.async_send(boost::system::error_code{}, server::kUseTuple);
    if (lock_error) co_return fail(didnt_answer(lock_error));
    const LockHold hold(impl_->lock);
    // Whoever held the lock before may have signed in meanwhile.
    if (const Token held = impl_->token.load()) co_return *held;
    auto signed_in = co_await impl_->sign_in();
    if (!signed_in) co_return signed_in;
    Token expected;
    const Token fresh = std::make_shared<const std::string>(*signed_in);
    // A token handed over by `replace` while the sign-in ran is newer and stays.
    if (!impl_->token.compare_exchange_strong(expected, fresh)) co_return *expected;
    impl_->changed();
    co_return signed_in;
}

std::optional<std::string> EngineSession::held() {
    if (const Token& held = impl_->current()) return *held;
    return std::nullopt;
}

void EngineSession::invalidate(const std::string& used) {
    Token held = impl_->token.load();
    while (held && *held == used) {
        if (impl_->token.compare_exchange_weak(held, nullptr)) return impl_->changed();
    }
}

void EngineSession::replace(std::string fresh) {
    impl_->token.store(std::make_shared<const std::string>(std::move(fresh)));
    impl_->changed();
}

asio::awaitable<Result<std::string>> EngineSession::Impl::sign_in() {
    if (!base) co_return fail(didnt_answer(base.error().text()));
    using namespace asio::experimental::awaitable_operators;
    // The connection belongs to the context the sign-in runs on: the gate's contexts
    // touch their sockets from their own thread only, and so take no lock for them.
    const auto here = co_await asio::this_coro::executor;
    asio::steady_timer connect_limit(here, kSignInLimit);
    auto connected = co_await (server::wire::connect_engine(here, base->host, base->port) ||
                               connect_limit.async_wait(server::kUseTuple));
    if (connected.index() == 1) co_return fail(didnt_answer(beast::error_code(beast::error::timeout)));
    auto& socket = std::get<0>(connected);
    CO_TRY(socket);
    beast::tcp_stream stream(std::move(*socket));
    stream.expires_after(kSignInLimit);

    boost::system::error_code ec;

    nlohmann::ordered_json credentials;
    credentials["password"] = password;
    credentials["username"] = "corvane";
    bhttp::request<bhttp::string_body> request(bhttp::verb::post, base->path + "/api/auth/login", 11);
    request.set(bhttp::field::host, base->host + ":" + base->port);
    request.set(bhttp::field::content_type, "application/json");
    request.body() = credentials.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    request.prepare_payload();
    std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, request, server::kUseTuple);
    if (ec) co_return fail(didnt_answer(ec));

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    std::tie(ec, std::ignore) = co_await bhttp::async_read_header(stream, buffer, parser, server::kUseTuple);
    if (ec) co_return fail(didnt_answer(ec));
    std::tie(ec, std::ignore) = co_await bhttp::async_read(stream, buffer, parser, server::kUseTuple);
    if (ec) co_return fail("The engine answered oddly: " + ec.message());
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);

    // The status is not looked at: the body alone says whether the sign-in worked.
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(parser.get().body());
    } catch (const nlohmann::json::exception& error) {
        co_return fail(std::string("The engine answered oddly: ") + error.what());
    }
    if (answer.is_object()) {
        const auto found = answer.find("token");
        if (found != answer.end() && found->is_string()) co_return found->get<std::string>();
    }
    co_return fail("The engine refused the sign-in.");
}

}  // namespace corvane::gate
