// File work that the unpacker and the installation share: the unpack failure in the
// installation's error vocabulary, and quiet clean-up. Internal to the parts module;
// callers include parts.hpp.
#pragma once

#include "parts.hpp"

#include <cerrno>
#include <system_error>

namespace corvane::parts::files {

inline std::unexpected<Error> unpack_failure(std::string_view detail) { return fail(unpack_failed(detail)); }

inline std::unexpected<Error> unpack_errno() { return unpack_failure(os_error_text(errno)); }

inline void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Creates the folder with its parents; a failure is an unpack failure with the system's text.
inline Result<void> make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return unpack_failure(os_error_text(ec.value()));
    return {};
}

}  // namespace corvane::parts::files
