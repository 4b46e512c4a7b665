// What a connection may hold of memory beyond the usual, on which account, and the trim
// that gives the heap back once it lets something large go.
#pragma once

#include "gate/incoming.hpp"
#include "gate/memory.hpp"
#include "gate/phones.hpp"

#include <cstddef>

namespace corvane::gate::server {

// What a head holds beyond the read buffer's starting room.
std::size_t beyond_start(std::size_t bytes);

// Gives the heap back to the system on the blocking pool, at once or when the gate's trim
// interval allows (see HeapTrim).
void trim_memory_soon(const GateRef& state);

// A connection's memory beyond the usual: its heads' share of the gate's budget (the
// outsiders' account, or the phones' for a head that carries a paired phone's key), and
// the trim that gives the heap back once something large has been let go, whether the
// connection waits for its next request or ends, however it ends.
class ConnectionMemory {
public:
    explicit ConnectionMemory(const GateRef& state) : state_(state), share_(state->heads) {}
    // Whatever a connection held, it goes back to the system when the connection ends:
    // thousands of small ones free as much as a few large ones.
    ~ConnectionMemory() {
        grew_ = true;
        settle();
    }
    ConnectionMemory(const ConnectionMemory&) = delete;
    ConnectionMemory& operator=(const ConnectionMemory&) = delete;

    // What the head holds now; false when the budget has no room for it.
    bool hold(std::size_t bytes);
    // The head is charged to the phones' account from now on when what it offers as a
    // key is a paired phone's.
    void charge_phones_key(const phones::KeySources& sources);
    // Something large that the share did not count (a buffer a body grew) is let go.
    void grew() { grew_ = true; }
    // Nothing large is held any more; the next head starts on the outsiders' account.
    void settle();

private:
    const GateRef& state_;
    HeadShare share_;
    bool grew_ = false;
};

}  // namespace corvane::gate::server
