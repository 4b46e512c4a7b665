#include "gate/server_memory.hpp"

#include "gate/wire.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace corvane::gate::server {
namespace {

using namespace std::chrono_literals;

std::int64_t steady_ms() { return std::chrono::steady_clock::now().time_since_epoch() / 1ms; }

}  // namespace

std::size_t beyond_start(std::size_t bytes) {
    return bytes > wire::kHeadBufferStart ? bytes - wire::kHeadBufferStart : 0;
}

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

bool ConnectionMemory::hold(std::size_t bytes) {
    if (!share_.hold(bytes)) return false;
    if (bytes > 0) grew_ = true;
    return true;
}

void ConnectionMemory::charge_phones_key(const phones::KeySources& sources) {
    if (share_.charged_to(state_->phone_heads) || !state_->phones.knows(sources)) return;
    share_.move_to(state_->phone_heads);
}

void ConnectionMemory::settle() {
    share_.hold(0);
    share_.move_to(state_->heads);
    if (!grew_) return;
    grew_ = false;
    trim_memory_soon(state_);
}

}  // namespace corvane::gate::server
