#include "tray/refresh.hpp"

namespace corvane::desktop::tray {

// No tray yet: nothing to bring up to date.
void refresh(Handle&) {}

}  // namespace corvane::desktop::tray
