// Putting a verified update in place of the running AppImage, and starting it.
#pragma once

#include "error.hpp"
#include "updates/feed.hpp"
#include "updates/minisign.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::desktop::updates {

namespace fs = std::filesystem;

// The AppImage file that this program runs from, as APPIMAGE names it. APPIMAGE may be
// inherited from another AppImage program, so it is trusted only when this program's own
// executable lies under APPDIR (where the AppImage runtime mounted it) and APPIMAGE is a
// regular file that can be replaced.
Result<fs::path> appimage_target();
// The same from the given values: the two variables (nothing when unset) and this
// program's own executable.
Result<fs::path> appimage_target(const std::optional<std::string>& appimage, const std::optional<std::string>& appdir,
                                 const fs::path& own_program);

// Downloads the offer beside `target` under a private temporary name, checks its signature
// against `key`, and only then makes it executable (0755) and renames it over `target`.
// On any failure, the temporary file is removed and `target` is left as it was.
Status install(const Offer& offer, const PublicKey& key, const fs::path& target);

// Replaces this process with `program`, given this process's arguments and environment.
// Answers only when that failed.
Error restart(const fs::path& program);

}  // namespace corvane::desktop::updates
