// What the closing message of "Uninstall…" says: everything gone, or what the removal left
// on this computer and on the account, and what the person can do about each.
#pragma once

#include "uninstall.hpp"

#include <string>
#include <string_view>

namespace corvane::desktop::commands {

// The message's title, whatever the removal left.
inline constexpr std::string_view kRemovedTitle = "Corvane removed";

std::string removal_message(const uninstall::Leftovers& left);

}  // namespace corvane::desktop::commands
