/*
 * run ignores the data folder and always answers a failure saying the gate isn't built.
 */
#include "gate/mod.hpp"

namespace corvane::gate {

Status run(const std::filesystem::path&) { return fail("The gate isn't built yet."); }

}  // namespace corvane::gate
