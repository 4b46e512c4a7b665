/*
 * Works out where the program keeps its data and its configuration, from environment variables and
 * the password database, and checks those folders before use. data_dir tries CORVANE_DATA_DIR,
 * then an absolute XDG_DATA_HOME, then the home folder, and finally a fixed folder under /tmp.
 * Only that /tmp folder, which any user of the machine could create first, gets check_data_dir's
 * type, owner and privacy checks. writable_data_dir judges whether writing would succeed without
 * creating anything, while make_data_dir creates the folder and checked_data_dir pairs data_dir
 * with its check.
 */
#include "paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace corvane::paths {
namespace {

// A variable that is set and not empty, as raw bytes.
std::optional<std::string> env_nonempty(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// A relative value counts as unset, e.g. XDG_DATA_HOME=data gives nullopt, so the caller falls
// through to its next source.
std::optional<fs::path> env_absolute(const char* name) {
    auto value = env_nonempty(name);
    if (!value || value->front() != '/') return std::nullopt;
    return fs::path(*value);
}

}  // namespace

// HOME wins whenever it is non-empty, even when it is relative. Otherwise the entry for the real
// user id is used.
std::optional<fs::path> home_dir() {
    if (auto home = env_nonempty("HOME")) return fs::path(*home);
    // sysconf gives -1 when the system names no limit; 16384 bytes is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // On ERANGE the buffer doubles, 16384, 32768 and so on, until it reaches 1 MiB (1 << 20).
        // A further ERANGE then falls through to return nullopt.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
        return fs::path(found->pw_dir);
    }
}

fs::path fallback_data_dir() { return fs::path("/tmp") / "corvane"; }

fs::path data_dir() {
    // Taken as given, without the absolute-path test the XDG variables get.
    if (const char* explicit_dir = std::getenv("CORVANE_DATA_DIR")) return fs::path(explicit_dir);
    if (auto xdg = env_absolute("XDG_DATA_HOME")) return *xdg / "corvane";
    if (auto home = home_dir()) return *home / ".local/share" / "corvane";
    return fallback_data_dir();
}

std::pair<fs::path, fs::path> config_dirs() {
    fs::path base;
    if (auto xdg = env_absolute("XDG_CONFIG_HOME")) {
        base = *xdg;
    } else if (auto home = home_dir()) {
        base = *home / ".config";
    } else {
        // A last resort relative to the current directory.
        base = ".config";
    }
    return {base / "systemd/user", base / "autostart"};
}

// Replaces the last component of `program` with "corvane", ignoring trailing slashes. For example,
// "/usr/bin/gui" gives "/usr/bin/corvane", "/opt/x/" gives "/opt/corvane", "gui" gives "corvane",
// "/" gives "/corvane" and ".." gives "../corvane".
fs::path cli_path(const fs::path& program) {
    std::string text = program.native();
    std::size_t end = text.size();
    while (end > 1 && text[end - 1] == '/') --end;
    const std::size_t slash = text.rfind('/', end == 0 ? 0 : end - 1);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string_view last(text.data() + start, end > start ? end - start : 0);
    if (last.empty() || last == ".." || last == ".") {
        // No file name to replace (a root, or a step up or in place): append.
        if (!text.empty() && text.back() != '/') text += '/';
        return fs::path(text + "corvane");
    }
    return fs::path(text.substr(0, start) + "corvane");
}

Status check_data_dir(const fs::path& dir) {
    if (dir != fallback_data_dir()) return {};
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("Couldn't create Corvane's folder " + dir.string() + ": " + os_error_text(errno));
    }
    struct stat st {};
    // lstat rather than stat, so a symbolic link planted at the path is refused as not a plain
    // folder instead of being followed.
    if (::lstat(dir.c_str(), &st) != 0) {
        return fail("Couldn't use Corvane's folder " + dir.string() + ": " + os_error_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail("Corvane's folder " + dir.string() +
                    " is not a plain folder, so Corvane won't use it. Set HOME or CORVANE_DATA_DIR.");
    }
    if (st.st_uid != ::geteuid()) {
        return fail("Corvane's folder " + dir.string() +
                    " belongs to another user, so Corvane won't use it. Set HOME or CORVANE_DATA_DIR.");
    }
    // Strips group and other access, e.g. mode 0755 & 077 is 055, which is nonzero, so the folder
    // becomes 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return fail("Couldn't make Corvane's folder " + dir.string() + " private: " + os_error_text(errno));
    }
    return {};
}

Status writable_data_dir(const fs::path& dir) {
    const auto refused = [&dir](int error) {
        return fail("Corvane can't write in its folder " + dir.string() + ": " + os_error_text(error) +
                    ". Make that folder yours and writable, then try again.");
    };
    // Nothing is made here: only signing in makes the folder, so that a check can never
    // bring back a folder that a removal deleted. A missing folder is judged by the nearest
    // folder above it that is there, where it would be made.
    std::error_code ec;
    const auto status = fs::status(dir, ec);
    if (status.type() == fs::file_type::not_found) {
        fs::path above = dir.parent_path();
        while (!above.empty() && !fs::exists(above, ec) && above != above.parent_path()) above = above.parent_path();
        // AT_EACCESS checks with the effective ids, as the later writes would run.
        if (::faccessat(AT_FDCWD, above.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return refused(errno);
        return {};
    }
    // Checked only after the not_found case, so a missing folder is judged by its nearest existing
    // folder above instead of being reported as an error.
    if (ec) return refused(ec.value());
    if (!fs::is_directory(status)) return refused(ENOTDIR);
    // What the records' writes need, whatever the folder's modes say: a read-only mount or
    // a folder of another user's refuses here as it would refuse them.
    std::string probe = (dir / ".write-check-XXXXXX").string();
    // Creating a real file catches refusals the mode bits don't show; the probe is removed at
    // once.
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) return refused(errno);
    ::close(fd);
    (void)::unlink(probe.c_str());
    return {};
}

Result<fs::path> checked_data_dir() {
    fs::path dir = data_dir();
    TRY(check_data_dir(dir));
    return dir;
}

Status make_data_dir(const fs::path& data_dir) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return fail("Couldn't create Corvane's folder " + data_dir.string() + ": " + os_error_text(ec.value()));
    return {};
}

// Identifies a folder by device and inode. stat follows links, so a link to a folder gives its
// target's identity; a missing path or a non-folder gives nullopt.
std::optional<FolderId> folder_id(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Error no_data_dir(const fs::path& data_dir) {
    return Error("Corvane isn't set up on this computer: its folder " + data_dir.string() + " isn't there.");
}

}  // namespace corvane::paths
