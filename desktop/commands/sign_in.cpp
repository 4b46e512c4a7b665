// Placeholder bodies until these commands are built: each refuses with a sentence.
#include "commands/bodies.hpp"

namespace corvane::desktop::commands {
namespace {
Answer not_built() { return fail("This step isn't available in this version yet."); }
}  // namespace

Answer sign_in_send_code(Handle&, const Args&) { return not_built(); }
Answer sign_in_verify(Handle&, const Args&) { return not_built(); }

}  // namespace corvane::desktop::commands
