/*
 * Reads and writes the three switches of gate.json. parse accepts the record either as an object
 * whose members are optional booleans or as an array of up to three booleans in the order paused,
 * signed_out, keep_awake; serialize writes the object form, and load falls back to the defaults as
 * a whole.
 */
#include "gate_settings.hpp"

#include "fsutil.hpp"
#include "paths.hpp"
#include "record_json.hpp"

#include <array>

namespace corvane::gate_settings {
namespace {

constexpr std::array<std::string_view, 3> kSwitchNames{"paused", "signed_out", "keep_awake"};

// Maps an index of kSwitchNames to its member; any index from 2 up is keep_awake.
bool& member(Settings& settings, std::size_t index) {
    switch (index) {
        case 0: return settings.paused;
        case 1: return settings.signed_out;
        default: return settings.keep_awake;
    }
}

}  // namespace

std::optional<Settings> parse(std::string_view text) {
    auto value = record_json::parse(text, {kSwitchNames.begin(), kSwitchNames.end()}, 1);
    if (!value) return std::nullopt;
    Settings settings;
    if (value->is_array()) {
        // A short array sets only its leading switches: [true] pauses and leaves the other two at
        // their defaults.
        if (value->size() > kSwitchNames.size()) return std::nullopt;
        for (std::size_t i = 0; i < value->size(); ++i) {
            const auto& element = (*value)[i];
            if (!element.is_boolean()) return std::nullopt;
            member(settings, i) = element.get<bool>();
        }
        return settings;
    }
    if (!value->is_object()) return std::nullopt;
    for (std::size_t i = 0; i < kSwitchNames.size(); ++i) {
        const auto found = value->find(kSwitchNames[i]);
        if (found == value->end()) continue;
        // A member of the wrong type rejects the whole text, while a missing one keeps its
        // default.
        if (!found->is_boolean()) return std::nullopt;
        member(settings, i) = found->get<bool>();
    }
    return settings;
}

Settings Settings::load(const std::filesystem::path& file) {
    auto text = fsutil::read_file(file);
    if (!text) return {};
    return parse(*text).value_or(Settings{});
}

bool signed_out(const std::filesystem::path& data_dir) {
    return Settings::load(data_dir / paths::kGateFile).signed_out;
}

std::string serialize(const Settings& settings) {
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    std::string text = "{\n  \"paused\": ";
    text += flag(settings.paused);
    text += ",\n  \"signed_out\": ";
    text += flag(settings.signed_out);
    text += ",\n  \"keep_awake\": ";
    text += flag(settings.keep_awake);
    text += "\n}";
    return text;
}

}  // namespace corvane::gate_settings
