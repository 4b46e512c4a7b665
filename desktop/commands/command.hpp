// What a window command is: its name, the arguments it takes and the body that answers it.
// The bodies (bodies.hpp) and the table that names them (table.hpp) both stand on this.
#pragma once

#include "error.hpp"
#include "handle.hpp"

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>

namespace corvane::desktop::commands {

using nlohmann::ordered_json;

// A command's success value, or the one sentence the page shows.
using Answer = Result<ordered_json>;

enum class ArgType { string, boolean };

struct ArgSpec {
    std::string_view name;
    ArgType type;
};

// The arguments of one call, already checked against the command's ArgSpecs: every
// declared argument is present with its type, so the accessors cannot fail.
class Args {
public:
    explicit Args(const nlohmann::json& object) : object_(object) {}
    const std::string& string(std::string_view name) const;
    bool boolean(std::string_view name) const;

private:
    const nlohmann::json& object_;
};

using Body = Answer (*)(Handle& handle, const Args& args);

struct Command {
    std::string_view name;
    std::span<const ArgSpec> args;
    Body body;
};

}  // namespace corvane::desktop::commands
