// Placeholder bodies until these commands are built: each refuses with a sentence.
#include "commands/bodies.hpp"

namespace corvane::desktop::commands {
namespace {
Answer not_built() { return fail("This step isn't available in this version yet."); }
}  // namespace

Answer phone_code(Handle&, const Args&) { return not_built(); }
Answer phone_done(Handle&, const Args&) { return not_built(); }
Answer gate_status(Handle&, const Args&) { return not_built(); }
Answer pairing_decide(Handle&, const Args&) { return not_built(); }
Answer phone_remove(Handle&, const Args&) { return not_built(); }

}  // namespace corvane::desktop::commands
