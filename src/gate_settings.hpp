// The gate's three switches that survive a restart (gate.json), as every program reads
// them. Only the running gate writes gate.json (its store is gate/settings); the other
// programs read it here and change a switch through the control API.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::gate_settings {

struct Settings {
    bool paused = false;      // phones are answered 503 "paused"
    bool signed_out = false;  // the account service no longer accepts this computer's sign-in
    bool keep_awake = true;   // hold off sleep while on mains power

    // Never fails: a missing, unreadable or malformed file gives the defaults, as a whole.
    static Settings load(const std::filesystem::path& file);

    friend bool operator==(const Settings&, const Settings&) = default;
};

// Whether the gate's record in the data folder says that the account service no longer
// accepts this computer's sign-in (false when there is no readable record).
bool signed_out(const std::filesystem::path& data_dir);

// The text of gate.json: five lines, two-space indent, no line break after the brace.
std::string serialize(const Settings& settings);

// Reads gate.json's text; nothing when it is malformed (the caller then uses defaults).
std::optional<Settings> parse(std::string_view text);

}  // namespace corvane::gate_settings
