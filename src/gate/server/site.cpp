#include "gate/server/site.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <malloc.h>

#include <chrono>
#include <cstdint>

namespace corvane::gate::server {
namespace {

using namespace std::chrono_literals;

std::int64_t steady_ms() { return std::chrono::steady_clock::now().time_since_epoch() / 1ms; }

// Gives the heap's free pages back to the system. Under ThreadSanitizer the heap is the
// tool's own: glibc's trim has nothing to give back there, and faults walking arenas that
// glibc's allocator never set up.
void give_back_free_heap() {
#if !defined(__SANITIZE_THREAD__)
    ::malloc_trim(0);
#endif
}

}  // namespace

Site::Site(asio::any_io_executor executor_, std::size_t account_size, std::size_t connection_limit)
    : executor(std::move(executor_)),
      phones_account(account_size),
      outsiders_account(account_size),
      connections(std::make_shared<Connections>(connection_limit, outsiders_account)) {}

void Site::trim_memory_soon() {
    const auto delay = trim.ask(steady_ms());
    if (!delay) return;
    if (*delay == 0) {
        asio::post(blocking, give_back_free_heap);
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::milliseconds(*delay));
    timer->async_wait([timer, weak = weak_from_this()](const boost::system::error_code&) {
        const auto alive = weak.lock();
        if (!alive) return;
        alive->trim.queued_trim_runs(steady_ms());
        asio::post(alive->blocking, give_back_free_heap);
    });
}

}  // namespace corvane::gate::server
