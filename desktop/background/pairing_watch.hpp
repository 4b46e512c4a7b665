// Notices phones asking to pair: once a second it reads the gate's waiting requests and,
// for each one it has not announced yet, raises the setup window and tells the page.
#pragma once

#include "gate_client.hpp"
#include "handle.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace corvane::desktop::pairing_watch {

// The requests already announced. Only ids the gate still lists are remembered, so a
// request that leaves the list and comes back is announced again.
class Announced {
public:
    // The requests of `pending` not announced before, in the gate's order; they count as
    // announced from now on.
    std::vector<Pending> fresh(const std::vector<Pending>& pending);

private:
    std::unordered_set<std::string> ids_;
};

// One pass: no client or no answer from the gate changes nothing.
void pass(Handle& handle, Announced& announced);

// A pass, then a second's sleep counted from its end, for ever.
[[noreturn]] void watch(Handle& handle);

}  // namespace corvane::desktop::pairing_watch
