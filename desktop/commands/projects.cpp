// Placeholder bodies until these commands are built: each refuses with a sentence.
#include "commands/bodies.hpp"

namespace corvane::desktop::commands {
namespace {
Answer not_built() { return fail("This step isn't available in this version yet."); }
}  // namespace

Answer projects_candidates(Handle&, const Args&) { return not_built(); }
Answer projects_choose(Handle&, const Args&) { return not_built(); }
Answer screen_check(Handle&, const Args&) { return not_built(); }
Answer screen_skip(Handle&, const Args&) { return not_built(); }
Answer awake_status(Handle&, const Args&) { return not_built(); }
Answer awake_set(Handle&, const Args&) { return not_built(); }

}  // namespace corvane::desktop::commands
