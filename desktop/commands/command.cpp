/*
 * Reads named arguments from the call's JSON object; at throws on a missing key, get on a wrong
 * type.
 */
#include "commands/command.hpp"

namespace corvane::desktop::commands {

const std::string& Args::string(std::string_view name) const {
    return object_.at(std::string(name)).get_ref<const std::string&>();
}

bool Args::boolean(std::string_view name) const { return object_.at(std::string(name)).get<bool>(); }

}  // namespace corvane::desktop::commands
