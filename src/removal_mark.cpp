#include "removal_mark.hpp"

#include "paths.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::removal_mark {

Mark Mark::raise(const std::filesystem::path& data_dir) {
    bytes::Fd fd(::open((data_dir / paths::kRemovalLock).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return Mark(bytes::Fd());
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {}
    return Mark(std::move(fd));
}

bool under_way(const std::filesystem::path& data_dir) {
    const bytes::Fd fd(::open((data_dir / paths::kRemovalLock).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;
    // A shared lock is granted beside another look, and refused only while a removal holds
    // its exclusive one; closing the descriptor gives it back.
    while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        if (errno != EINTR) return errno == EWOULDBLOCK;
    }
    return false;
}

}  // namespace corvane::removal_mark
