// Placeholder until the engine session is built: every sign-in fails.
#include "gate/engine_session.hpp"

namespace corvane::gate {

struct EngineSession::Impl {};

EngineSession::EngineSession(asio::any_io_executor, std::string, std::string) : impl_(std::make_unique<Impl>()) {}
EngineSession::~EngineSession() = default;

asio::awaitable<Result<std::string>> EngineSession::token() { co_return fail("The engine didn't answer: not built yet"); }
void EngineSession::invalidate(const std::string&) {}
void EngineSession::replace(std::string) {}

}  // namespace corvane::gate
