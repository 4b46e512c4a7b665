// JSON helpers for the records in the data folder. Reading never throws: a value that
// cannot be read is simply absent, and the record's own reader decides what that means.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace corvane::json_util {

using json = nlohmann::json;                  // members sorted by name
using ordered_json = nlohmann::ordered_json;  // members in insertion order

enum class Duplicates {
    last_wins,  // a repeated member keeps its later value
    reject,     // a repeated member makes the whole text malformed
};

// Parses exactly one JSON value surrounded by nothing but JSON white space
// (space, tab, line feed, carriage return). Answers nothing for anything else.
std::optional<ordered_json> parse(std::string_view text, Duplicates duplicates = Duplicates::last_wins);

// Compact text of a value. Invalid UTF-8 in strings is replaced rather than thrown on,
// so that writing an answer can never fail.
std::string dump_compact(const json& value);
std::string dump_compact(const ordered_json& value);

// Indented text: two spaces a level, ": " between name and value, no final line break.
std::string dump_indented(const ordered_json& value);

// How a record's reader names a value that does not fit: "null", "boolean `true`",
// "integer `7`", "floating point `1.5`", "string \"x\"", "sequence" or "map".
std::string describe(const json& value);
std::string describe(const ordered_json& value);
// The reader's complaints, in one style: what was found, then what was expected.
// "invalid type: null, expected a string"
std::string invalid_type(const json& value, std::string_view expected);
std::string invalid_type(const ordered_json& value, std::string_view expected);
// "invalid value: integer `-1`, expected u64"
std::string invalid_value(const json& value, std::string_view expected);
std::string invalid_value(const ordered_json& value, std::string_view expected);

// JSON string literal (with its quotation marks) for text that is valid UTF-8.
std::string quote(std::string_view text);

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace corvane::json_util
