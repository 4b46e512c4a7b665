// New versions of the desktop program and refreshed parts, found and installed by the
// desktop itself.
#pragma once

#include "error.hpp"
#include "handle.hpp"
#include "parts.hpp"
#include "updates/feed.hpp"

#include <filesystem>
#include <functional>
#include <string_view>

namespace corvane::desktop::updates {

// A first check a minute after start, then one a day after each check ends. Never returns.
void update_loop(Handle& handle);

// Asks the update feed for a newer version and offers it; `manual` also reports "up to
// date" and failures. Never fails outwardly. After an installed update it does not return:
// the new program replaces this process.
void check_for_updates(Handle& handle, bool manual);

// Once at start: installs outdated parts and restarts the services that run them.
void update_parts(Handle& handle);

// The dialog texts.
inline constexpr std::string_view kCheckTitle = "Check for updates";
inline constexpr std::string_view kUpdateTitle = "Update Corvane";
inline constexpr std::string_view kFailedTitle = "Update failed";
inline constexpr std::string_view kUpToDate = "Corvane is up to date.";

// What starts the installed program in place of this one; answers only on failure.
using Restart = std::function<Error(const std::filesystem::path& program)>;

// check_for_updates with the settings and the restart given.
void check_for_updates(Handle& handle, bool manual, const Settings& settings, const Restart& restart);

// update_parts with this platform's manifest entry given.
void update_parts(Handle& handle, const parts::Parts& entry);

}  // namespace corvane::desktop::updates
