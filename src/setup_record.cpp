/*
 * Reads and writes the setup record as JSON. Loading accepts either an object keyed by the nine
 * names in kKeys or an array holding their values in that order. A wrong type, a port out of
 * range, a known key given twice or text that doesn't parse makes the whole record read as the
 * empty State. Saving always writes the object form through serialize: it first moves aside a
 * record that parse_state can't read, then writes the file atomically.
 */
#include "setup_record.hpp"

#include "fsutil.hpp"
#include "json_util.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace corvane {
namespace {

using json_util::ordered_json;

// Each name's position is both the case read_field switches on and the slot the array form uses,
// so adding a key needs a new case and a larger array size.
constexpr std::array<std::string_view, 9> kKeys = {
    "email", "handle", "device_id", "steps_done", "projects_dir", "computer_id", "hostname", "engine_port", "gate_port",
};

// Null clears the field and a string sets it; anything else, a number say, fails the whole record.
bool read_text(const ordered_json& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

// Parsed non-negative numbers arrive as unsigned and negative ones as signed integers, and either
// is kept only in 0..65535. So 70000 and -1 fail, and a float such as 8080.5 matches neither
// branch and fails too.
bool read_port(const ordered_json& value, std::optional<std::uint16_t>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > 65535) return false;
        out = static_cast<std::uint16_t>(n);
        return true;
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0 || n > 65535) return false;
        out = static_cast<std::uint16_t>(n);
        return true;
    }
    return false;
}

// Unlike the text fields, steps_done has no null form: null, or any element that is not a string,
// fails. The steps are gathered aside, so a failure partway leaves out untouched.
bool read_steps(const ordered_json& value, std::vector<std::string>& out) {
    if (!value.is_array()) return false;
    std::vector<std::string> steps;
    steps.reserve(value.size());
    for (const auto& step : value) {
        if (!step.is_string()) return false;
        steps.push_back(step.get<std::string>());
    }
    out = std::move(steps);
    return true;
}

// Takes one field, by its position in the key order, from a JSON value.
bool read_field(State& state, std::size_t index, const ordered_json& value) {
    switch (index) {
        case 0: return read_text(value, state.email);
        case 1: return read_text(value, state.handle);
        case 2: return read_text(value, state.device_id);
        case 3: return read_steps(value, state.steps_done);
        // projects_dir is read as text first, then turned into a path; null clears it as for the
        // other fields.
        case 4: {
            std::optional<std::string> dir;
            if (!read_text(value, dir)) return false;
            state.projects_dir = dir ? std::optional<std::filesystem::path>(*dir) : std::nullopt;
            return true;
        }
        case 5: return read_text(value, state.computer_id);
        case 6: return read_text(value, state.hostname);
        case 7: return read_port(value, state.engine_port);
        case 8: return read_port(value, state.gate_port);
        default: return false;
    }
}

// A linear search over the nine names. It gives the name's position, or nothing for a name the
// record doesn't know, which callers skip.
std::optional<std::size_t> key_index(std::string_view key) {
    const auto found = std::find(kKeys.begin(), kKeys.end(), key);
    if (found == kKeys.end()) return std::nullopt;
    return static_cast<std::size_t>(found - kKeys.begin());
}

// A parsed object can hold only one value per key, so a repeated key is caught while parsing,
// through the callback, before that information is lost.
std::optional<State> parse_state(std::string_view text) {
    // A known key that occurs twice makes the file malformed; unknown keys may repeat.
    bool duplicate = false;
    std::array<bool, kKeys.size()> seen{};
    // Counts nesting so that only the top object's keys are checked. In {"x":{"email":1}} the
    // inner key arrives at depth 2 and is ignored, while a top-level key arrives at depth 1
    // because object_start has already been counted.
    int depth = 0;
    ordered_json::parser_callback_t watch = [&](int, ordered_json::parse_event_t event, ordered_json& parsed) {
        using E = ordered_json::parse_event_t;
        if (event == E::object_start || event == E::array_start) ++depth;
        if (event == E::object_end || event == E::array_end) --depth;
        if (event == E::key && depth == 1) {
            if (auto index = key_index(parsed.get_ref<const std::string&>())) {
                if (seen[*index]) duplicate = true;
                seen[*index] = true;
            }
        }
        // Returning true keeps every element, since the callback only watches.
        return true;
    };
    std::size_t begin = 0;
    std::size_t end = text.size();
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    const auto body = text.substr(begin, end - begin);
    // With exceptions turned off, malformed text gives a discarded value instead of throwing, so
    // load never throws on bad input.
    ordered_json value = ordered_json::parse(body.begin(), body.end(), watch, false);
    if (value.is_discarded() || duplicate) return std::nullopt;

    State state;
    if (value.is_object()) {
        // Unknown keys are skipped, so extra members don't spoil the record.
        for (const auto& [key, member] : value.items()) {
            if (auto index = key_index(key)) {
                if (!read_field(state, *index, member)) return std::nullopt;
            }
        }
        return state;
    }
    if (value.is_array()) {
        // In the array form, element i is field i. Fewer than nine elements leave the rest at
        // their defaults, so ["a@b", null] sets only email, while ten elements fail.
        if (value.size() > kKeys.size()) return std::nullopt;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!read_field(state, i, value[i])) return std::nullopt;
        }
        return state;
    }
    // A scalar such as 42 or "text" is not a record.
    return std::nullopt;
}

ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json port_or_null(const std::optional<std::uint16_t>& port) {
    return port ? ordered_json(*port) : ordered_json(nullptr);
}

}  // namespace

// A read failure and a parse failure both give State{}, which looks the same as a computer that
// was never set up.
State State::load(const std::filesystem::path& file) {
    auto text = fsutil::read_file(file);
    if (!text) return State{};
    return parse_state(*text).value_or(State{});
}

Result<std::string> State::serialize(const State& state) {
    // A path's native bytes can be any byte string, but JSON strings must be UTF-8, so such a path
    // makes the save fail instead of being written.
    ordered_json projects = nullptr;
    if (state.projects_dir) {
        const std::string& dir = state.projects_dir->native();
        if (!json_util::is_valid_utf8(dir)) return fail("path contains invalid UTF-8 characters");
        projects = dir;
    }
    ordered_json steps = ordered_json::array();
    for (const auto& step : state.steps_done) steps.push_back(step);

    // ordered_json keeps insertion order, so the order of these assignments fixes the key order in
    // the file.
    ordered_json object = ordered_json::object();
    object["email"] = text_or_null(state.email);
    object["handle"] = text_or_null(state.handle);
    object["device_id"] = text_or_null(state.device_id);
    object["steps_done"] = std::move(steps);
    object["projects_dir"] = std::move(projects);
    object["computer_id"] = text_or_null(state.computer_id);
    object["hostname"] = text_or_null(state.hostname);
    object["engine_port"] = port_or_null(state.engine_port);
    object["gate_port"] = port_or_null(state.gate_port);
    return json_util::dump_indented(object);
}

// Serializing comes first, so a state that can't be written leaves the file as it was.
Status State::save(const State& state, const std::filesystem::path& file) {
    auto bytes = TRY(serialize(state));
    // A record that no longer reads may still hold the computer's id, address and ports:
    // it is kept aside rather than replaced.
    const auto readable = [](std::string_view text) { return parse_state(text).has_value(); };
    TRY(fsutil::move_aside_if_damaged(file, readable));
    return fsutil::write_atomic(file, bytes);
}

bool State::has_step(std::string_view step) const {
    return std::find(steps_done.begin(), steps_done.end(), step) != steps_done.end();
}

// steps_done stays free of duplicates as long as every step goes through here; the first-added
// order is kept.
void State::add_step(std::string step) {
    if (!has_step(step)) steps_done.push_back(std::move(step));
}

}  // namespace corvane
