// Placeholder bodies until these commands are built: each refuses with a sentence.
#include "commands/bodies.hpp"

namespace corvane::desktop::commands {
namespace {
Answer not_built() { return fail("This step isn't available in this version yet."); }
}  // namespace

Answer start_over(Handle&, const Args&) { return not_built(); }
Answer uninstall(Handle&, const Args&) { return not_built(); }

}  // namespace corvane::desktop::commands
