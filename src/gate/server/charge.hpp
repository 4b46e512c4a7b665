// What a connection may hold of memory beyond the usual, on which account, and the trim
// that gives the heap back once it lets something large go.
#pragma once

#include "gate/server/accounts.hpp"
#include "gate/server/connection_place.hpp"
#include "gate/server/request_parser.hpp"
#include "gate/server/site.hpp"

#include <cstddef>

namespace corvane::gate::server {

// What a head holds beyond the read buffer's starting room.
std::size_t beyond_start(std::size_t bytes);

// What a connection holds that grows with what its peer sends: its read buffer's room, its
// head's fields (their bytes and records) and the body read so far.
struct Holding {
    std::size_t buffer = 0;
    std::size_t head = 0;
    std::size_t body = 0;
};

// What a connection holds of its own, on no account: room for a whole small request, so
// that such a request needs nothing that outsiders can hold. Sized from what real phones
// send through the tunnel: a phone browser's pairing request carries sixteen fields of its
// own (user agent, client hints, origin, referer, fetch metadata, languages) and the tunnel
// adds ten (forwarding, trace, request id), some 1,100 bytes and 3.2 KiB with its fields'
// records; a paired phone's head with its cookies holds some 1,800 bytes before its key.
// Twice the largest of those leaves room for longer user agents, languages and cookies,
// while a connection's fixed cost (this and what serving it takes) stays within 16 KiB.
inline constexpr std::size_t kOwnAllowance = 6 * 1024;

// What a connection holds, on the gate's accounts, and the trim that gives the heap back
// once something large has been let go, whether the connection waits for its next request
// or ends, however it ends. A connection without a key is charged every byte it holds
// beyond its own room (`kOwnAllowance`) to the outsiders' account, so that all of them together
// never hold more than that account and their own rooms: what it holds is given back as it
// lets go, and what finds no room is refused. One that carries a paired phone's key, or the
// control key, is charged to the phones' account only what its head holds beyond the read
// buffer's starting room, so that what outsiders hold never turns it away.
class ConnectionMemory {
public:
    // `place` (which it may keep, and on whose behalf it may end others) is its
    // connection's, bound before it is built; `outsiders`, its worker's part of the
    // outsiders' account (the whole of it when none).
    ConnectionMemory(Site& site, ConnectionPlace& place, MemoryAccount* outsiders = nullptr)
        : site_(site), place_(place), outsiders_(outsiders ? *outsiders : site.outsiders_account), share_(outsiders_) {}
    // Whatever a connection held, it goes back to the system when the connection ends:
    // thousands of small ones free as much as a few large ones.
    ~ConnectionMemory() {
        grew_ = true;
        settle();
    }
    ConnectionMemory(const ConnectionMemory&) = delete;
    ConnectionMemory& operator=(const ConnectionMemory&) = delete;

    // Holds `now` from now on; false, holding what it held, when its account has no room
    // for it. A connection without a key so far looks at the keys that `keys` offers (a
    // callable answering OfferedKeys, called only then) when the outsiders' account has no
    // room; without one, room is made on it by ending others in the order of ending (see
    // ConnectionLimit::reclaim), and only when they don't hold enough is it refused.
    bool hold(const Holding& now) { return hold_as_is(now) || hold_by_making_room(now); }
    // The same without ending anybody, for a first try before the connection lets go of
    // what it can.
    bool hold_as_is(const Holding& now);
    template <class Keys>
    bool hold(const Holding& now, Keys&& keys) {
        if (hold_as_is(now)) return true;
        if (!keyed_ && charge_key(keys()) && hold_as_is(now)) return true;
        return hold_by_making_room(now);
    }
    // The connection is charged to the phones' account from now on when what it offers is
    // a paired phone's key or the control key; answers whether it is.
    bool charge_key(const OfferedKeys& keys);
    // The same for a key that a handler checked already, of `holder` when the handler knows
    // whose it is (see ConnectionPlace::keep). The connection keeps its place while it is
    // served: a keyed request is never ended to make room. False when it is being ended
    // already.
    bool key_known(std::optional<std::string_view> holder = std::nullopt);
    // Something large that the share did not count (a buffer a body grew) is let go.
    void grew() { grew_ = true; }
    // Nothing is held any more; the next request starts without a key, whatever this one
    // carried.
    void settle();

    // What it holds on its account now, and the share itself, which its limit empties
    // when it ends the connection (see ConnectionLimit).
    AccountShare& share() noexcept { return share_; }

private:
    bool hold_by_making_room(const Holding& now);
    std::size_t charge_for(const Holding& now) const noexcept;

    Site& site_;
    ConnectionPlace& place_;
    MemoryAccount& outsiders_;
    AccountShare share_;
    bool keyed_ = false;
    bool grew_ = false;
};

}  // namespace corvane::gate::server
