// The tunnels that carry upgraded connections until they end or are cut.
#include "gate/tunnels.hpp"

#include "gate/server/wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>

namespace corvane::gate {

namespace {

// Both directions of one tunnel run on the phone connection's own context, which also
// holds the engine side (an exchange never leaves its context) and which one thread runs;
// an abort closes the sockets there too: no socket is ever touched from two threads at
// once, without a strand's cost on every message.
class Tunnel final : public TaskHandle, public std::enable_shared_from_this<Tunnel> {
public:
    Tunnel(server::Upgraded phone, server::Upgraded engine)
        : executor_(phone.socket.get_executor()),
          phone_(std::move(phone.socket)),
          engine_(std::move(engine.socket)),
          phone_leftover_(std::move(phone.leftover)),
          engine_leftover_(std::move(engine.leftover)),
          place_(std::move(phone.place)) {
        // Writes are tried at once (see server::wire::send_now).
        boost::system::error_code ignored;
        phone_.non_blocking(true, ignored);
        engine_.non_blocking(true, ignored);
    }

    void start() {
        auto self = shared_from_this();
        // The phone's bytes past its request head belong to the engine, and the engine's
        // past its 101 answer to the phone.
        asio::co_spawn(executor_, pump(self, phone_, engine_, phone_leftover_, buffers_->to_engine), asio::detached);
        asio::co_spawn(executor_, pump(self, engine_, phone_, engine_leftover_, buffers_->to_phone), asio::detached);
    }

    void abort() override {
        asio::post(executor_, [self = shared_from_this()] { self->close_both(); });
    }

    bool finished() const override { return ended_.load(std::memory_order_acquire) == 2; }

private:
    static asio::awaitable<void> pump(std::shared_ptr<Tunnel> self, tcp::socket& from, tcp::socket& to,
                                      beast::flat_buffer& leftover, std::array<char, 8192>& buffer) {
        bool failed = false;
        if (leftover.size() > 0) {
            auto [ec, n] = co_await asio::async_write(to, leftover.data(), server::kUseTuple);
            failed = static_cast<bool>(ec);
            leftover.consume(leftover.size());
        }
        while (!failed) {
            auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), server::kUseTuple);
            if (read_error == asio::error::eof) {
                boost::system::error_code ignored;
                to.shutdown(tcp::socket::shutdown_send, ignored);
                break;
            }
            if (read_error) {
                failed = true;
                break;
            }
            std::array<asio::const_buffer, 1> out{asio::buffer(buffer.data(), n)};
            auto write_error = server::wire::send_now(to, out);
            if (!write_error && asio::buffer_size(out) > 0) write_error = co_await server::wire::write_rest(to, out);
            failed = static_cast<bool>(write_error);
        }
        if (failed) self->close_both();
        if (++self->directions_done_ == 2) self->finish();
        self->ended_.fetch_add(1, std::memory_order_acq_rel);
    }

    // Both directions have ended. The registry may hold the tunnel until the phone's next
    // one: what it held goes now, its place under the connection limit first, so that
    // ended tunnels never crowd out a newcomer.
    void finish() {
        close_both();
        place_.release();
        buffers_.reset();
        phone_leftover_ = {};
        engine_leftover_ = {};
    }

    void close_both() {
        boost::system::error_code ignored;
        phone_.close(ignored);
        engine_.close(ignored);
    }

    asio::any_io_executor executor_;
    tcp::socket phone_;
    tcp::socket engine_;
    beast::flat_buffer phone_leftover_;
    beast::flat_buffer engine_leftover_;
    server::ConnectionPlace place_;
    struct Buffers {
        std::array<char, 8192> to_engine{};
        std::array<char, 8192> to_phone{};
    };
    std::unique_ptr<Buffers> buffers_ = std::make_unique<Buffers>();
    int directions_done_ = 0;  // on the context's thread
    std::atomic<int> ended_{0};
};

}  // namespace

std::shared_ptr<TaskHandle> start_tunnel(server::Upgraded phone, server::Upgraded engine) {
    auto tunnel = std::make_shared<Tunnel>(std::move(phone), std::move(engine));
    tunnel->start();
    return tunnel;
}

void TunnelRegistry::add(const std::string& phone_id, std::shared_ptr<TaskHandle> task) {
    const std::lock_guard guard(lock_);
    auto& list = tasks_[phone_id];
    std::erase_if(list, [](const std::shared_ptr<TaskHandle>& held) { return !held || held->finished(); });
    if (task) list.push_back(std::move(task));
}

void TunnelRegistry::abort(std::optional<std::string_view> phone_id) {
    const std::lock_guard guard(lock_);
    if (phone_id) {
        const auto found = tasks_.find(*phone_id);
        if (found == tasks_.end()) return;
        for (const auto& task : found->second) task->abort();
        tasks_.erase(found);
        return;
    }
    for (const auto& [id, list] : tasks_) {
        for (const auto& task : list) task->abort();
    }
    tasks_.clear();
}

std::size_t TunnelRegistry::live_count(std::string_view phone_id) const {
    const std::lock_guard guard(lock_);
    const auto found = tasks_.find(phone_id);
    if (found == tasks_.end()) return 0;
    return static_cast<std::size_t>(
        std::count_if(found->second.begin(), found->second.end(), [](const auto& task) { return !task->finished(); }));
}

}  // namespace corvane::gate
