// The gate's three switches that survive a restart (gate.json). Only the gate writes
// gate.json; the other programs read it with Settings::load and change a switch through the
// control API.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::gate {

struct Settings {
    bool paused = false;      // phones are answered 503 "paused"
    bool signed_out = false;  // the account service no longer accepts this computer's sign-in
    bool keep_awake = true;   // hold off sleep while on mains power

    // Never fails: a missing, unreadable or malformed file gives the defaults, as a whole.
    static Settings load(const std::filesystem::path& file);

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The text of gate.json: five lines, two-space indent, no line break after the brace.
std::string write_settings(const Settings& settings);

// Reads gate.json's text; nothing when it is malformed (the caller then uses defaults).
std::optional<Settings> parse_settings(std::string_view text);

}  // namespace corvane::gate
