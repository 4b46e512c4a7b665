// The window commands' vocabulary: each name the page may call, the arguments it takes
// (converted strictly before the body runs) and the body that answers it. Pure: the shell's
// dispatcher looks a call up here and runs it as its own task.
#pragma once

#include "commands/command.hpp"
#include "error.hpp"
#include "handle.hpp"

#include <nlohmann/json.hpp>

#include <span>
#include <string_view>

namespace corvane::desktop::commands {

// The command of that exact name (case-sensitive), or null.
const Command* find(std::string_view name);

// Every command, in the vocabulary's order.
std::span<const Command> all();

// Checks `arguments` against the command's ArgSpecs: a missing key, a null or a value of
// another type is refused with a sentence naming the argument and the command; keys the
// command does not take are ignored. A non-object counts as an object without keys.
Status check_args(const Command& command, const nlohmann::json& arguments);

// Converts and runs one call to its end on the calling thread: refused arguments, a
// failing body and a body that throws all become the sentence.
Answer run(Handle& handle, const Command& command, const nlohmann::json& arguments);

}  // namespace corvane::desktop::commands
