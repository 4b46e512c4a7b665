#include "startup.hpp"

namespace corvane::desktop {

// Not built yet: no tray and no background tasks.
void setup_hook(Handle&, bool) {}

}  // namespace corvane::desktop
