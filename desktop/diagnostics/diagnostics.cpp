#include "diagnostics/diagnostics.hpp"

namespace corvane::desktop::diagnostics {

Result<std::filesystem::path> save(Handle&) { return fail("This step isn't available in this version yet."); }

}  // namespace corvane::desktop::diagnostics
