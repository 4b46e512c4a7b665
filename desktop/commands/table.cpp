/*
 * Holds the page's command vocabulary as a constant table and runs calls against it. A call is
 * looked up by name with find, its JSON arguments are checked against the command's ArgSpecs by
 * check_args, and run then calls the body with an Args view. Every failure along that path,
 * including thrown exceptions, comes back as a failed Answer.
 */
#include "commands/table.hpp"

#include "commands/bodies.hpp"

#include <array>
#include <exception>

namespace corvane::desktop::commands {
namespace {

using enum ArgType;

// An empty span, for commands that take no arguments; check_args then accepts any JSON.
constexpr std::span<const ArgSpec> kNone{};
constexpr ArgSpec kEmail[] = {{"email", string}};
constexpr ArgSpec kEmailCode[] = {{"email", string}, {"code", string}};
constexpr ArgSpec kKey[] = {{"key", string}};
constexpr ArgSpec kPath[] = {{"path", string}};
constexpr ArgSpec kPage[] = {{"page", string}};
constexpr ArgSpec kPane[] = {{"pane", string}};
constexpr ArgSpec kOn[] = {{"on", boolean}};
constexpr ArgSpec kId[] = {{"id", string}};
constexpr ArgSpec kIdAllow[] = {{"id", string}, {"allow", boolean}};

// The order here is the order all() returns; find scans it linearly and takes the first name that
// matches, so a duplicate name would hide the later entry.
constexpr std::array kCommands{
    Command{"state_get", kNone, state_get},
    Command{"system_os", kNone, system_os},
    Command{"sign_in_send_code", kEmail, sign_in_send_code},
    Command{"sign_in_verify", kEmailCode, sign_in_verify},
    Command{"signed_out", kNone, signed_out},
    Command{"checks_run", kNone, checks_run},
    Command{"parts_install", kNone, parts_install},
    Command{"agent_status", kNone, agent_status},
    Command{"agent_install", kNone, agent_install},
    Command{"agent_save_key", kKey, agent_save_key},
    Command{"agent_test", kNone, agent_test},
    Command{"projects_candidates", kNone, projects_candidates},
    Command{"projects_choose", kPath, projects_choose},
    Command{"address_get", kNone, address_get},
    Command{"start_over", kNone, start_over},
    Command{"uninstall", kNone, uninstall},
    Command{"open_help", kPage, open_help},
    Command{"screen_check", kNone, screen_check},
    Command{"screen_skip", kNone, screen_skip},
    Command{"open_settings", kPane, open_settings},
    Command{"awake_status", kNone, awake_status},
    Command{"awake_set", kOn, awake_set},
    Command{"checks_all", kNone, checks_all},
    Command{"checks_fix", kId, checks_fix},
    Command{"diagnostics_save", kNone, diagnostics_save},
    Command{"phone_code", kNone, phone_code},
    Command{"phone_done", kNone, phone_done},
    Command{"gate_status", kNone, gate_status},
    Command{"pairing_decide", kIdAllow, pairing_decide},
    Command{"phone_remove", kId, phone_remove},
};

// The wording used in the refusal sentence; any type other than string reads as a boolean.
std::string_view type_name(ArgType type) { return type == string ? "a string" : "true or false"; }

// Strict: the number 1 or the string "true" fails a boolean argument.
bool has_type(const nlohmann::json& value, ArgType type) {
    return type == string ? value.is_string() : value.is_boolean();
}

}  // namespace

const Command* find(std::string_view name) {
    for (const Command& command : kCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

std::span<const Command> all() { return kCommands; }

Status check_args(const Command& command, const nlohmann::json& arguments) {
    for (const ArgSpec& arg : command.args) {
        const std::string key(arg.name);
        // A non-object fails here on its first declared argument, and an explicit null counts as
        // missing.
        if (!arguments.is_object() || !arguments.contains(key) || arguments.at(key).is_null()) {
            return fail("Command " + std::string(command.name) + " is missing the argument " + key + ".");
        }
        if (!has_type(arguments.at(key), arg.type)) {
            return fail("Command " + std::string(command.name) + ": the argument " + key + " must be " +
                        std::string(type_name(arg.type)) + ".");
        }
    }
    // Keys the command does not declare are never looked at.
    return {};
}

Answer run(Handle& handle, const Command& command, const nlohmann::json& arguments) {
    TRY(check_args(command, arguments));
    try {
        // Args keeps a reference to arguments, so it is only valid for the length of this call.
        return command.body(handle, Args(arguments));
    } catch (const std::exception& error) {
        // A page promise must always settle; the text is the most useful thing we have.
        std::string text = error.what();
        // what() may be empty, in which case kFallbackSentence is shown so the page still gets a
        // sentence.
        return fail(text.empty() ? std::string(kFallbackSentence) : text);
    } catch (...) {
        // Non-standard exceptions carry no text, so only the fallback sentence is possible.
        return fail(std::string(kFallbackSentence));
    }
}

}  // namespace corvane::desktop::commands
