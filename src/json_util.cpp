/*
 * Reads and writes JSON for the records without letting a parse throw. parse trims exactly JSON's
 * four space characters and rejects empty bodies, then runs the parser with exceptions off. When
 * duplicates are rejected, a parser callback keeps one set of member names per open object and
 * flags any repeat. describe gives the wording that invalid_type and invalid_value put between
 * "invalid …: " and ", expected …". The dump helpers and quote write with invalid UTF-8 replaced,
 * so output never throws on bad strings.
 */
#include "json_util.hpp"

#include "text.hpp"

#include <set>
#include <vector>

namespace corvane::json_util {
namespace {

// A vertical tab or form feed is not trimmed, so it stays in the body handed to the parser.
constexpr bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <class Json>
std::string describe_value(const Json& value) {
    // Sequences and maps are named without their contents, so a complaint about a large value
    // stays one short line; any type not listed falls to "a value".
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return value.template get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
        // Signed and unsigned integers read alike: 7 gives "integer `7`".
        case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        // The string is written as a JSON literal, so x gives `string "x"` with quotes and escapes
        // shown.
        case Json::value_t::string: return "string " + dump_compact(value);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "a value";
    }
}

}  // namespace

std::string describe(const json& value) { return describe_value(value); }
std::string describe(const ordered_json& value) { return describe_value(value); }

std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}
std::string invalid_type(const ordered_json& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const json& value, std::string_view expected) {
    return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}
std::string invalid_value(const ordered_json& value, std::string_view expected) {
    return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

std::optional<ordered_json> parse(std::string_view text, Duplicates duplicates) {
    // nlohmann's own parser would also accept leading and trailing white space, but it
    // treats a few more characters as space than JSON does; trim exactly JSON's four.
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_json_space(text[begin])) ++begin;
    while (end > begin && is_json_space(text[end - 1])) --end;
    // For "  \t{}\n", begin stops at 3 and end at 5, so the body is "{}"; text of nothing but
    // space leaves begin equal to end and an empty body.
    const std::string_view body = text.substr(begin, end - begin);
    if (body.empty()) return std::nullopt;

    // The parser keeps the last of two equal members silently; to reject them we follow
    // the member names of every open object through the parser's callback.
    bool duplicate = false;
    // A stack with the innermost open object at the back: popping its set at object_end lets
    // sibling objects reuse a name without counting as duplicates.
    std::vector<std::set<std::string>> open_objects;
    ordered_json::parser_callback_t watch = nullptr;
    if (duplicates == Duplicates::reject) {
        watch = [&](int, ordered_json::parse_event_t event, ordered_json& parsed) {
            switch (event) {
                case ordered_json::parse_event_t::object_start: open_objects.emplace_back(); break;
                case ordered_json::parse_event_t::object_end:
                    if (!open_objects.empty()) open_objects.pop_back();
                    break;
                case ordered_json::parse_event_t::key:
                    // insert reports false when the name is already in the innermost object, so
                    // {"a":1,"a":2} sets duplicate on the second "a".
                    if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
                        duplicate = true;
                    }
                    break;
                default: break;
            }
            // Returning true keeps every value and lets the parse run on; a duplicate only
            // discards the finished result below.
            return true;
        };
    }
    // With exceptions off, malformed text comes back as a discarded value, which is tested next; a
    // null callback under last_wins watches nothing.
    ordered_json value = ordered_json::parse(body.begin(), body.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded() || duplicate) return std::nullopt;
    return value;
}

// Indent -1 writes one line, and ensure_ascii false leaves non-ASCII characters as UTF-8 rather
// than escaping them.
std::string dump_compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string dump_compact(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string dump_indented(const ordered_json& value) {
    return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string quote(std::string_view text) {
    // Wrapping the text in a JSON string makes the dump escape its quotes, backslashes and control
    // characters.
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_valid_utf8(std::string_view text) noexcept { return text::is_valid_utf8(text); }

}  // namespace corvane::json_util
