// The sign that Corvane is being removed: a removal holds an exclusive lock on the data
// folder's removal.lock from its first step until the folder is gone. An installation of
// the parts, in this program or another, looks at it before each step and while npm runs,
// and stops, so that the removal never waits minutes for npm and nothing is installed into
// a folder on its way out. The kernel lets go of the lock of a removal that died, so a
// lock file left behind stops nothing.
#pragma once

#include "bytes.hpp"

#include <filesystem>
#include <string_view>

namespace corvane::removal_mark {

class Mark {
public:
    // Raised on the data folder, waiting for a removal already under way; nothing is held,
    // and nothing is made, when the folder isn't there.
    static Mark raise(const std::filesystem::path& data_dir);

private:
    explicit Mark(bytes::Fd fd) noexcept : fd_(std::move(fd)) {}
    bytes::Fd fd_;
};

// Why an installation stopped half way.
inline constexpr std::string_view kStopped =
    "Corvane is being removed from this computer, so nothing more is installed.";

// Whether a removal holds the mark of this data folder now.
bool under_way(const std::filesystem::path& data_dir);

}  // namespace corvane::removal_mark
