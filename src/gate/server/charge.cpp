#include "gate/server/charge.hpp"

#include "gate/server/wire.hpp"

#include <algorithm>

namespace corvane::gate::server {

std::size_t beyond_start(std::size_t bytes) {
    return bytes > wire::kHeadBufferStart ? bytes - wire::kHeadBufferStart : 0;
}

std::size_t ConnectionMemory::charge_for(const Holding& now) const noexcept {
    if (keyed_) return beyond_start(now.buffer) + beyond_start(now.head);
    const std::size_t all = now.buffer + now.head + now.body;
    return all - std::min(all, kOwnAllowance);
}

bool ConnectionMemory::hold_as_is(const Holding& now) {
    if (!share_.hold(charge_for(now))) return false;
    if (beyond_start(now.buffer) + beyond_start(now.head) > 0) grew_ = true;
    return true;
}

bool ConnectionMemory::hold_by_making_room(const Holding& now) {
    const MemoryAccount& account = outsiders_;
    // Another connection may take the memory freed before this one does: it ends others
    // again for what is still missing, until it fits or they hold too little. One that is
    // being ended itself ends nobody.
    for (;;) {
        if (keyed_ || share_.seized()) return false;
        const std::size_t wanted = charge_for(now);
        const std::size_t free = account.left();
        const std::size_t growth = wanted - std::min(wanted, share_.held());
        if (growth <= free && hold_as_is(now)) return true;
        if (!place_.reclaim(growth > free ? growth - free : 1)) return false;
        if (hold_as_is(now)) return true;
    }
}

bool ConnectionMemory::charge_key(const OfferedKeys& keys) {
    if (keyed_) return true;
    return site_.knows_key(keys) && key_known();
}

bool ConnectionMemory::key_known(std::optional<std::string_view> holder) {
    if (keyed_) {
        if (holder) place_.mark(*holder);
        return true;
    }
    if (!place_.keep_keyed(holder)) return false;
    // What it held as an outsider goes back; its own account is charged from the next hold.
    share_.hold(0);
    share_.move_to(site_.phones_account);
    keyed_ = true;
    return true;
}

void ConnectionMemory::settle() {
    share_.hold(0);
    share_.move_to(outsiders_);
    keyed_ = false;
    if (!grew_) return;
    grew_ = false;
    site_.trim_memory_soon();
}

}  // namespace corvane::gate::server
