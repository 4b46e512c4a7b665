// Placeholder bodies until these commands are built: each refuses with a sentence.
#include "commands/bodies.hpp"

namespace corvane::desktop::commands {
namespace {
Answer not_built() { return fail("This step isn't available in this version yet."); }
}  // namespace

Answer checks_run(Handle&, const Args&) { return not_built(); }
Answer parts_install(Handle&, const Args&) { return not_built(); }
Answer checks_all(Handle&, const Args&) { return not_built(); }
Answer checks_fix(Handle&, const Args&) { return not_built(); }

}  // namespace corvane::desktop::commands
