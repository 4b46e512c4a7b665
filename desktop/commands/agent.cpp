// Placeholder bodies until these commands are built: each refuses with a sentence.
#include "commands/bodies.hpp"

namespace corvane::desktop::commands {
namespace {
Answer not_built() { return fail("This step isn't available in this version yet."); }
}  // namespace

Answer agent_status(Handle&, const Args&) { return not_built(); }
Answer agent_install(Handle&, const Args&) { return not_built(); }
Answer agent_save_key(Handle&, const Args&) { return not_built(); }
Answer agent_test(Handle&, const Args&) { return not_built(); }

}  // namespace corvane::desktop::commands
