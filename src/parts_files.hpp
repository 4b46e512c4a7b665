// File work that the unpacker and the installation share: an owned descriptor, the
// unpack failure in the installation's error vocabulary, and quiet clean-up. Internal to
// the parts module; callers include parts.hpp.
#pragma once

#include "parts.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace corvane::parts::files {

// A descriptor closed when the object ends; movable, so helpers can hand one back.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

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
