// The address step: the core's address creation, reporting each stage to the page and
// bringing the tray up to date once the address answers.
#include "address_step.hpp"
#include "commands/bodies.hpp"
#include "commands/progress.hpp"
#include "tray/refresh.hpp"

namespace corvane::desktop::commands {

Answer address_get(Handle& handle, const Args&) {
    auto address =
        TRY(address_step::address_get(handle.app, address_progress(handle), [&handle] { tray::refresh(handle); }));
    return address;
}

}  // namespace corvane::desktop::commands
