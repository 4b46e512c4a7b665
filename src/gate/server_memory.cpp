/*
 * Works out what a connection's request heads, read buffer and body are charged against the gate's
 * shared memory budget, and schedules a heap trim once something grown is let go. A connection
 * with no known key is charged on the outsiders' account beyond a free allowance, and may end
 * waiting connections to make room; once a key is known its share moves to the phones' account.
 * `settle` hands everything back, returns the share to the outsiders' account and asks for a trim
 * when anything grew.
 */
#include "gate/server_memory.hpp"

#include "gate/admission.hpp"
#include "gate/wire.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

namespace corvane::gate::server {
namespace {

using namespace std::chrono_literals;

std::int64_t steady_ms() { return std::chrono::steady_clock::now().time_since_epoch() / 1ms; }

}  // namespace

// Only the part of a buffer or head above its starting room counts; anything at or below that
// counts zero.
std::size_t beyond_start(std::size_t bytes) {
    return bytes > wire::kHeadBufferStart ? bytes - wire::kHeadBufferStart : 0;
}

void trim_memory_soon(const GateRef& state) {
    // No delay means no trim is wanted now; zero means trim at once; any other value is
    // milliseconds to wait.
    const auto delay = state->trim.ask(steady_ms());
    if (!delay) return;
    if (*delay == 0) {
        // `malloc_trim` can take a while, so it runs on the blocking pool, not on the gate's
        // executor.
        asio::post(state->blocking, [] { ::malloc_trim(0); });
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(state->executor, std::chrono::milliseconds(*delay));
    // The timer keeps itself alive through its own capture, and holds the gate only weakly so that
    // a gate already gone is not trimmed.
    timer->async_wait([timer, weak = std::weak_ptr<GateState>(state)](const boost::system::error_code&) {
        const auto alive = weak.lock();
        if (!alive) return;
        alive->trim.queued_trim_runs(steady_ms());
        asio::post(alive->blocking, [] { ::malloc_trim(0); });
    });
}

// A keyed connection pays only for growth past the starting room and nothing for a body; an
// outsider pays for everything beyond `kOwnRoom`, so a total of `kOwnRoom` plus 10 is charged 10
// and anything smaller is charged 0.
std::size_t ConnectionMemory::charge_for(const Holding& now) const noexcept {
    if (keyed_) return beyond_start(now.buffer) + beyond_start(now.head);
    const std::size_t all = now.buffer + now.head + now.body;
    return all - std::min(all, kOwnRoom);
}

bool ConnectionMemory::hold_as_is(const Holding& now) {
    if (!share_.hold(charge_for(now))) return false;
    // Recorded so that `settle` trims the heap.
    if (beyond_start(now.buffer) + beyond_start(now.head) > 0) grew_ = true;
    return true;
}

bool ConnectionMemory::hold_by_making_room(const Holding& now) {
    if (keyed_) return false;
    const MemoryAccount& account = state_->outsiders_account;
    // Another connection may take the room made before this one does: it makes room again
    // for what is still missing, until it fits or nobody is left to end.
    for (;;) {
        const std::size_t wanted = charge_for(now);
        const std::size_t free = account.total() - std::min(account.total(), account.in_use());
        // Growth is what must be newly taken: wanting 100 while holding 40, with 20 free, gives
        // 60, and room is asked for 40.
        const std::size_t growth = wanted - std::min(wanted, share_.held());
        if (growth <= free && hold_as_is(now)) return true;
        // When the growth fits but the hold still fails, one byte is asked for so that at least
        // one connection is ended.
        if (!state_->room->make_room(growth > free ? growth - free : 1)) return false;
        if (hold_as_is(now)) return true;
    }
}

bool ConnectionMemory::charge_key(const OfferedKeys& keys) {
    if (keyed_) return true;
    if (admission::known_key(*state_, keys) == admission::Known::none) return false;
    key_known();
    return true;
}

void ConnectionMemory::key_known() {
    carried_key_ = true;
    if (keyed_) return;
    // What it held as an outsider goes back; its own account is charged from the next hold.
    share_.hold(0);
    share_.move_to(state_->phones_account);
    keyed_ = true;
}

void ConnectionMemory::settle() {
    share_.hold(0);
    share_.move_to(state_->outsiders_account);
    keyed_ = false;
    if (!grew_) return;
    grew_ = false;
    trim_memory_soon(state_);
}

}  // namespace corvane::gate::server
