// diagnostics_save: the archive for support, saved from the window.
#include "commands/bodies.hpp"
#include "diagnostics/diagnostics.hpp"
#include "process.hpp"

namespace corvane::desktop::commands {

Answer diagnostics_save(Handle& handle, const Args&) {
    auto saved = TRY(diagnostics::save(handle));
    return process::lossy_utf8(saved.native());
}

}  // namespace corvane::desktop::commands
