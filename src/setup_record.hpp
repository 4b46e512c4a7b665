// The setup progress of this computer and its identity towards the account service,
// kept in state.json in the data folder. Every writer replaces the whole file.
#pragma once

#include "error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct State {
    std::optional<std::string> email;
    std::optional<std::string> handle;
    std::optional<std::string> device_id;
    std::vector<std::string> steps_done;
    std::optional<std::filesystem::path> projects_dir;
    std::optional<std::string> computer_id;
    std::optional<std::string> hostname;
    std::optional<std::uint16_t> engine_port;
    std::optional<std::uint16_t> gate_port;

    // Never fails: a missing, unreadable or malformed file reads as the empty State.
    static State load(const std::filesystem::path& file);
    // Into a folder that is there: a save never makes the data folder again.
    static Status save(const State& state, const std::filesystem::path& file);
    // The file's bytes: indented, the nine keys always present in their order.
    static Result<std::string> serialize(const State& state);
    static State clone(const State& state) { return state; }

    bool has_step(std::string_view step) const;
    // Appends the step id unless it is already there.
    void add_step(std::string step);

    bool operator==(const State&) const = default;
};

}  // namespace corvane
