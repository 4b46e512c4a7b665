// Where the data folder and the configuration folders are, from the environment alone, and
// what the records in the data folder are called. The lookups create nothing, never fail
// and read the environment afresh at every call.
#pragma once

#include "error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace corvane::paths {

namespace fs = std::filesystem;

// The records in the data folder, by file name: the setup's progress (State), the secrets,
// the gate's switches (written by the gate alone) and the paired phones (the gate's own).
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kSecretsFile = "secrets.json";
inline constexpr std::string_view kGateFile = "gate.json";
inline constexpr std::string_view kPhonesFile = "phones.json";
// Held by a removal from its start until the data folder is gone; what installs the parts
// looks at it and stops (Corvane's removal_mark).
inline constexpr std::string_view kRemovalLock = "removal.lock";

// The home folder: HOME when set and not empty, else the user database's entry for the
// current user id, else none.
std::optional<fs::path> home_dir();

// CORVANE_DATA_DIR unchanged; else XDG_DATA_HOME/corvane when that is absolute; else
// <home>/.local/share/corvane; else /tmp/corvane.
fs::path data_dir();

// (systemd user unit folder, autostart folder) below XDG_CONFIG_HOME when absolute, else
// <home>/.config, else the relative .config.
std::pair<fs::path, fs::path> config_dirs();

// The corvane program that lies in the same folder as `program`.
fs::path cli_path(const fs::path& program);

// The shared fallback folder used when there is no home folder.
fs::path fallback_data_dir();

// data_dir(), made safe to use: the fallback folder in /tmp is shared by every user, so it
// is created private (0700) and refused when another user owns it or it is not a plain
// folder. Other data folders are answered as they are. For the programs' entry points.
Result<fs::path> checked_data_dir();

// The same check for a data folder that was handed over (the services' argument).
Status check_data_dir(const fs::path& data_dir);

// Whether Corvane can keep its records in the data folder: a file is made in it and deleted
// again; a folder not there yet is judged by the folder above it where it would be made
// (nothing is made). Asked before anything is done that
// the records must then hold (signing in), so that nothing is done that this computer can
// no longer undo. The sentence names the folder.
Status writable_data_dir(const fs::path& data_dir);

// Makes the data folder with its parents. Only the first step of setup calls it: every
// other save and installation writes into a folder that is there, so that none of them
// brings back a folder that a removal deleted.
Status make_data_dir(const fs::path& data_dir);

// What a folder is now, told apart from another made at the same path later: its device
// and inode, following a link at its place. None when no folder is there.
struct FolderId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderId&) const = default;
};
std::optional<FolderId> folder_id(const fs::path& folder);

// The sentence for a data folder that isn't there (never made, or removed).
Error no_data_dir(const fs::path& data_dir);

}  // namespace corvane::paths
