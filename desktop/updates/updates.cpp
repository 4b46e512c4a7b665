#include "updates/updates.hpp"

namespace corvane::desktop::updates {

// Not built yet: no feed is asked and no part refreshed.
void update_loop(Handle&) {}
void check_for_updates(Handle&, bool) {}
void update_parts(Handle&) {}

}  // namespace corvane::desktop::updates
