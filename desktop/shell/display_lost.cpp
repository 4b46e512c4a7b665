// Compiled on its own: Xlib's header defines macros (Status, None, True) that the rest of
// the program's sources must never see.
#include "shell/display_lost.hpp"

#include <X11/Xlib.h>

namespace corvane::desktop::shell {
namespace {

void (*ending)() = nullptr;

// Xlib ends the process itself if this returns; `ending` never does.
int on_io_error(Display*) {
    ending();
    return 0;
}

}  // namespace

void on_display_lost(void (*end)()) {
    ending = end;
    XSetIOErrorHandler(on_io_error);
}

}  // namespace corvane::desktop::shell
