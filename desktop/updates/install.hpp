// Putting a verified update in place of the running AppImage, and starting it.
#pragma once

#include "error.hpp"
#include "updates/feed.hpp"
#include "updates/minisign.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The most an update may weigh. A whole AppImage is far below it; a feed or a server that
// goes wrong must not fill the disk beside the program.
inline constexpr std::uint64_t kMaxUpdateBytes = 512ull << 20;

// What the signature says the download is: its trusted comment must read exactly
// "corvane-desktop <version>", for the version offered, an update of `running_version`
// (newer, and no pre-release for a release). The feed's own `version` is not signed:
// without this, a genuinely signed old build offered under a new number would be
// installed over a newer one.
Status check_signed_version(std::string_view trusted_comment, std::string_view offered_version,
                            std::string_view running_version);

// How much of a program's file says what it runs on: the ELF identification, the file's
// type and the machine.
inline constexpr std::size_t kProgramHeaderBytes = 20;

// Whether the download is a program that runs where this one runs, from the first bytes
// of each file: an ELF executable of the same class, byte order and machine as `own`. A
// release built for another processor is signed with the same key as ours, and put in
// place it would leave a program that cannot start.
Status check_program(std::string_view download_header, std::string_view own_header);

// Checks the signature's trusted comment against `key` and the offer, then downloads the
// offer beside `target` under a private temporary name (at most `max_bytes`), checks the
// download's signature and that it is a program for this computer (against this running
// program's own file), and only then makes it executable (0755) and renames it over
// `target`. On any failure, the temporary file is removed and `target` is left as it was.
Status install(const Offer& offer, const PublicKey& key, const fs::path& target, std::string_view running_version,
               std::uint64_t max_bytes = kMaxUpdateBytes);

// Replaces this process with `program`, given this process's arguments and environment.
// Answers only when that failed.
Error restart(const fs::path& program);

}  // namespace corvane::desktop::updates
