/*
 * Trims the JSON white space around the value, then parses once. A callback watches for a repeated
 * watched name among the members at one depth. Text that is empty, malformed or has a repeated
 * watched name yields nothing.
 */
#include "record_json.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace corvane::record_json {
namespace {

constexpr bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<json_util::ordered_json> parse(std::string_view text, std::span<const std::string_view> watched,
                                             int depth) {
    using ordered_json = json_util::ordered_json;
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_json_space(text[begin])) ++begin;
    while (end > begin && is_json_space(text[end - 1])) --end;
    // Text of only white space is refused before the parser sees it.
    if (begin == end) return std::nullopt;
    const std::string_view body = text.substr(begin, end - begin);

    // The parser itself keeps the last of two equal members; follow the watched names of
    // every open object at the watched depth to catch a repetition.
    bool repeated = false;
    // Mirrors the open objects: a list is pushed at each object start and popped at its end, so
    // keys land in the innermost object.
    std::vector<std::vector<std::string_view>> seen;  // one entry per open object
    ordered_json::parser_callback_t watch = [&](int at, ordered_json::parse_event_t event, ordered_json& parsed) {
        switch (event) {
            case ordered_json::parse_event_t::object_start: seen.emplace_back(); break;
            case ordered_json::parse_event_t::object_end:
                if (!seen.empty()) seen.pop_back();
                break;
            case ordered_json::parse_event_t::key:
                if (at == depth && !seen.empty()) {
                    const auto& name = parsed.get_ref<const std::string&>();
                    // Stored names are views into `watched`, not into the parsed key, which
                    // doesn't outlive the callback.
                    const auto known = std::ranges::find(watched, std::string_view(name));
                    if (known != watched.end()) {
                        auto& names = seen.back();
                        // With watched {"id"} and depth 1, {"id":1,"id":2} finds "id" already
                        // stored at the second key.
                        if (std::ranges::find(names, *known) != names.end()) repeated = true;
                        names.push_back(*known);
                    }
                }
                break;
            default: break;
        }
        // Every value is kept; a repeat is judged after the parse.
        return true;
    };
    // Malformed text comes back as a discarded value instead of an exception.
    ordered_json value = ordered_json::parse(body.begin(), body.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded() || repeated) return std::nullopt;
    return value;
}

}  // namespace corvane::record_json
