// File work that the unpacker and the installation share: the unpack failure in the
// installation's error vocabulary, and the clean-up. Internal to the parts module;
// callers include parts.hpp.
#pragma once

#include "fsutil.hpp"
#include "parts.hpp"

#include <cerrno>
#include <system_error>

namespace corvane::parts::files {

inline std::unexpected<Error> unpack_failure(std::string_view detail) { return fail(unpack_failed(detail)); }

inline std::unexpected<Error> unpack_errno() { return unpack_failure(os_error_text(errno)); }

// Deletes the folder with everything in it, however deep; a failure is an unpack failure
// with the system's text.
inline Result<void> remove_folder(const fs::path& folder) {
    if (auto removed = fsutil::remove_tree(folder); !removed) return unpack_failure(removed.error().text());
    return {};
}

// Creates the folder with its parents; a failure is an unpack failure with the system's text.
inline Result<void> make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return unpack_failure(os_error_text(ec.value()));
    return {};
}

}  // namespace corvane::parts::files
