// New versions of the desktop program and refreshed parts, found and installed by the
// desktop itself.
#pragma once

#include "error.hpp"
#include "handle.hpp"
#include "parts.hpp"
#include "updates/feed.hpp"

#include <chrono>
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

// How the loop waits: for real, a monotonic sleep; a test records the waits instead.
using Sleep = std::function<void(std::chrono::seconds)>;
// The loop's check: check_for_updates(handle, false) for real.
using Check = std::function<void()>;

// The waits of update_loop: a minute after start, then a day after each check ends.
inline constexpr std::chrono::seconds kFirstCheck{60};
inline constexpr std::chrono::seconds kBetweenChecks{86400};

// update_loop with its waits and its check given. A check that fails, even by throwing
// (which is told on standard error), is followed by the next day's; the loop ends only
// when `sleep` throws.
void update_loop(const Sleep& sleep, const Check& check);

// update_parts with this platform's manifest entry given.
void update_parts(Handle& handle, const parts::Parts& entry);

}  // namespace corvane::desktop::updates
