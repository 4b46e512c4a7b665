// The diagnostics archive: what a person sends the maker when something is wrong, with
// every key and token masked.
#pragma once

#include "error.hpp"
#include "handle.hpp"

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::desktop::diagnostics {

namespace fs = std::filesystem;

inline constexpr std::string_view kSupportAddress = "support@corvane.app";
inline constexpr std::string_view kSavedTitle = "Diagnostics saved on your Desktop";

// The archive's name for a moment, in the system's local time zone:
// Corvane-diagnostics-<%Y%m%d-%H%M>.zip.
std::string archive_name(std::time_t when);

// The desktop folder that the XDG user-directories file names: user-dirs.dirs in
// `config_home` when it is absolute, else in <home>/.config. Only "$HOME/<path>" and
// absolute values count; a backslash makes the next character literal.
std::optional<fs::path> desktop_folder(const std::optional<fs::path>& home, const char* config_home);

// Where an archive saved now goes: the desktop folder, else the home folder, else the bare
// name (relative to the current folder). Nothing is created.
fs::path archive_path(std::time_t when);

// Writes the archive into the desktop folder, opens that folder and tells the person;
// answers the archive's path or the failure's own text. One save at a time per process,
// so two saves in the same minute never write one file at once.
Result<fs::path> save(Handle& handle);

}  // namespace corvane::desktop::diagnostics
