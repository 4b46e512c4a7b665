// Placeholder until forwarding is built: every forward fails.
#include "gate/forward.hpp"

namespace corvane::gate {

struct Forwarder::Impl {};

Forwarder::Forwarder(asio::any_io_executor, std::string) : impl_(std::make_unique<Impl>()) {}
Forwarder::~Forwarder() = default;

asio::awaitable<Result<EngineAnswer>> Forwarder::forward(const bhttp::request_header<>&, const std::string&, const std::string&) {
    co_return fail("The engine didn't answer: not built yet");
}

std::string engine_target(std::string_view phone_target, std::string_view) { return std::string(phone_target); }
std::string form_encode(std::string_view value) { return std::string(value); }

std::shared_ptr<TaskHandle> start_tunnel(asio::any_io_executor, Upgraded, Upgraded) { return nullptr; }

void TunnelRegistry::add(const std::string& phone_id, std::shared_ptr<TaskHandle> task) {
    const std::lock_guard guard(lock_);
    tasks_[phone_id].push_back(std::move(task));
}
void TunnelRegistry::abort(std::optional<std::string_view>) {}
std::size_t TunnelRegistry::live_count(std::string_view) const { return 0; }

}  // namespace corvane::gate
