#include "fsutil.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <utility>

namespace corvane {

std::string os_error_text(int errnum) {
    char buffer[256];
    // The GNU variant may answer a static string instead of filling the buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return text;
}

}  // namespace corvane

namespace corvane::fsutil {

namespace {

using bytes::Fd;
using bytes::write_all;

std::unexpected<Error> errno_error() { return fail(os_error_text(errno)); }

Status sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno_error();
    }
    return {};
}

// Makes the rename itself durable. A folder that cannot be opened or synced (some file
// systems refuse) does not undo a replacement that already happened.
void sync_folder(const fs::path& folder) {
    const Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) (void)::fsync(dir.get());
}

}  // namespace

Result<std::string> read_file(const fs::path& file) {
    const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return errno_error();
    std::string content;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error();
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

fs::path temp_path_for(const fs::path& target) {
    fs::path temp = target;
    temp.replace_extension("json.tmp");
    return temp;
}

Status create_parents(const fs::path& target) {
    const fs::path folder = target.parent_path();
    if (folder.empty()) return {};
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    return {};
}

Status write_atomic(const fs::path& target, std::string_view bytes, WriteOptions options) {
    TRY(create_parents(target));
    const fs::path temp = options.temp_name.empty() ? temp_path_for(target) : target.parent_path() / options.temp_name;
    const Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode));
    if (!fd.valid()) return errno_error();
    const auto replace = [&]() -> Status {
        if (options.exact_mode && ::fchmod(fd.get(), options.mode) != 0) return errno_error();
        TRY(write_all(fd.get(), bytes));
        TRY(sync(fd.get()));
        if (::rename(temp.c_str(), target.c_str()) != 0) return errno_error();
        return {};
    };
    if (auto replaced = replace(); !replaced) {
        // The temporary file is ours from the open on: a full disk or a refused rename
        // leaves the previous record and nothing beside it, not a stray or empty copy.
        (void)::unlink(temp.c_str());
        return replaced;
    }
    sync_folder(target.parent_path());
    return {};
}

Status move_aside(const fs::path& target) {
    fs::path aside = target;
    aside += ".damaged";
    if (::chmod(target.c_str(), 0600) != 0 && errno != ENOENT) return errno_error();
    if (::rename(target.c_str(), aside.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return errno_error();
    }
    sync_folder(target.parent_path());
    return {};
}

bool exists(const fs::path& file) noexcept {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0;
}

Status move_aside_if_damaged(const fs::path& target, bool (*readable)(std::string_view text)) {
    // Only a file can be a damaged record; anything else in its place is left alone.
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(target, ec))) return {};
    const auto text = read_file(target);
    if (text && readable(*text)) return {};
    return move_aside(target);
}

Result<FileLock> FileLock::acquire(const fs::path& lock_file) {
    TRY(create_parents(lock_file));
    Fd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return errno_error();
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return errno_error();
    }
    return FileLock(std::move(fd));
}

}  // namespace corvane::fsutil
