#include "fsutil.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

Fd open_folder(const fs::path& folder) {
    return Fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Makes the rename itself durable. A folder that cannot be opened or synced (some file
// systems refuse) does not undo a replacement that already happened.
void sync_folder(const fs::path& folder) {
    const Fd dir = open_folder(folder);
    if (dir.valid()) (void)::fsync(dir.get());
}

// Every record has one temporary name, and making it new deletes whatever has that name:
// two saves of one record at once (the window and a terminal's setup, or two threads)
// would delete each other's file mid-write and rename the other's, empty or half written,
// over the record, one answering success for bytes that went nowhere and the other failure
// for bytes that are in the record. So a save holds an exclusive flock on the record's
// folder from the moment it makes its temporary file new until the rename is durable.
//
// Why the folder: it is there before and after, every program and thread that saves a
// record of it opens the same folder, and locking it adds no name to it. The record and
// its temporary file can't carry the lock, since a save replaces both by name (a lock on a
// file that a rename has taken away orders nothing), and a lock file per record would be
// one more file in the data folder that nothing else knows. What it costs: saves of
// different records of one folder wait for each other, and records are small and saved
// seldom. flock conflicts between open file descriptions, so threads of one process that
// each open the folder wait for each other too.
//
// The kernel lets go of the lock of a process that dies, so a save cut short by a crash
// leaves only its temporary file, which the next save, holding the lock, knows to be a
// leftover and deletes. Nothing else is locked while this is held, so it orders after any
// lock a caller holds (the secrets store's process and file locks, the setup's run lock)
// and can't close a cycle with them. A folder that can't be opened for reading, or a file
// system that can't lock (flock over some network file systems), saves unordered as
// before rather than not at all.
class FolderLock {
public:
    explicit FolderLock(const fs::path& folder) : fd_(open_folder(folder)) {
        if (!fd_.valid()) return;
        while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {}
    }

    // Makes a rename in the folder durable.
    void sync() const {
        if (fd_.valid()) (void)::fsync(fd_.get());
    }

private:
    Fd fd_;
};

// The mount an open file belongs to, as the kernel numbers mounts; none when the file
// system gives no handles. Asked for no handle at all, the call answers EOVERFLOW but has
// filled in the mount.
std::optional<int> mount_id(int fd) {
    struct file_handle handle {};
    int id = 0;
    if (::name_to_handle_at(fd, "", &handle, &id, AT_EMPTY_PATH) == 0 || errno == EOVERFLOW) return id;
    return std::nullopt;
}

// Tells the folders of a tree from what is mounted inside it: another file system, or a
// folder of the same one bind-mounted there, whose files live outside the tree.
class MountSight {
public:
    MountSight(int top, dev_t device) : device_(device), top_mount_(mount_id(top)) {}

    // Whether the open folder, found inside the tree, is the root of a mount.
    bool mounted(int folder, dev_t device) const {
        if (device != device_) return true;
        struct statx st {};
        if (::statx(folder, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &st) == 0 &&
            (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
            return (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
        }
        // Kernels before 5.8 don't tell a mount's root: a bind mount has a mount of its own.
        const auto mount = mount_id(folder);
        return top_mount_ && mount && *mount != *top_mount_;
    }

    dev_t device() const { return device_; }

private:
    dev_t device_;
    std::optional<int> top_mount_;
};

// Empties a folder tree one folder at a time. Only the folder being emptied is open: the
// way back up goes through "..", checked against the folder that was left, so the depth
// of a tree costs memory for its pending names and never a descriptor per level.
class TreeRemover {
public:
    explicit TreeRemover(const MountSight& mounts) : mounts_(mounts) {}

    void note(int error) {
        if (first_error_ == 0 && error != ENOENT) first_error_ = error;
    }
    int first_error() const { return first_error_; }

    void clear(Fd top) {
        struct stat st {};
        if (::fstat(top.get(), &st) != 0) return note(errno);
        std::vector<Level> levels;
        levels.push_back(Level{st.st_ino, {}, sweep(top.get())});
        Fd current = std::move(top);
        for (;;) {
            if (!levels.back().folders.empty()) {
                std::string name = std::move(levels.back().folders.back());
                levels.back().folders.pop_back();
                if (auto child = enter(current.get(), name)) {
                    levels.push_back(Level{child->inode, std::move(name), sweep(child->fd.get())});
                    current = std::move(child->fd);
                }
                continue;
            }
            if (levels.size() == 1) return;
            // Emptied: back up to the folder above, and delete this one there. A folder
            // above that is not the one left (the tree moved meanwhile) ends the work: what
            // is left fails the last deletion.
            Fd above(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!above.valid()) return note(errno);
            if (::fstat(above.get(), &st) != 0 || st.st_dev != mounts_.device() ||
                st.st_ino != levels[levels.size() - 2].inode) {
                return;
            }
            current = std::move(above);
            if (::unlinkat(current.get(), levels.back().name.c_str(), AT_REMOVEDIR) != 0) note(errno);
            levels.pop_back();
        }
    }

    struct Entered {
        Fd fd;
        ino_t inode;
    };

    // The folder `name` of the open folder, opened; nothing when it is not a folder of this
    // tree's own (mounted there, or since replaced by a link or a file, which is deleted).
    std::optional<Entered> enter(int folder, const std::string& name) {
        auto tried = try_enter(folder, name);
        if (tried.error != 0) note(tried.error);
        return std::move(tried.fd);
    }

    // The same, answering the failure instead of noting it: nothing and no error for what
    // is not a folder of this tree's own, nothing and the error for one that didn't open.
    struct Tried {
        std::optional<Entered> fd;
        int error = 0;
    };
    Tried try_enter(int folder, const std::string& name) {
        Fd child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.valid()) {
            const int error = errno;
            // Replaced by a link or a file since it was listed: that is deleted itself.
            if (error != ELOOP && error != ENOTDIR) return {std::nullopt, error};
            if (::unlinkat(folder, name.c_str(), 0) != 0) return {std::nullopt, errno};
            return {};
        }
        struct stat st {};
        if (::fstat(child.get(), &st) != 0) return {std::nullopt, errno};
        // Mounted here since it was listed, or a bind mount that the listing can't tell
        // from a folder: left whole, and it keeps the folder above.
        if (mounts_.mounted(child.get(), st.st_dev)) return {std::nullopt, EXDEV};
        return {Entered{std::move(child), st.st_ino}, 0};
    }

    // Deletes every entry of the open folder that is not a folder of this file system, and
    // answers the names of those folders.
    std::vector<std::string> sweep(int folder) {
        std::vector<std::string> names;
        // The listing reads through a descriptor of its own, which closing it closes.
        const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) {
            note(errno);
            return {};
        }
        DIR* dir = ::fdopendir(listing);
        if (dir == nullptr) {
            note(errno);
            ::close(listing);
            return {};
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(dir);
        std::vector<std::string> folders;
        for (auto& name : names) {
            struct stat st {};
            if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                note(errno);
            } else if (!S_ISDIR(st.st_mode)) {
                if (::unlinkat(folder, name.c_str(), 0) != 0) note(errno);
            } else if (st.st_dev != mounts_.device()) {
                note(EXDEV);
            } else {
                folders.push_back(std::move(name));
            }
        }
        return folders;
    }

private:
    struct Level {
        ino_t inode;                       // to know the folder again on the way back up
        std::string name;                  // in the folder above
        std::vector<std::string> folders;  // below it, still to be emptied
    };

    const MountSight& mounts_;
    int first_error_ = 0;
};

// Each deletion is a short wait on the disk, and each wait one more for a turn on a
// processor that other work keeps busy: one remover deleting an installed engine's
// fifty thousand files and folders waited some three minutes on a loaded two-core
// machine, nearly all of it asleep. Removers side by side wait at the same time. Their
// count is not the processors': they are waiting, not computing.
constexpr std::size_t kRemovers = 8;
// The tree is opened from the top, level by level, until it offers enough folders to
// keep the removers busy however unevenly they are filled, or until this many of its
// upper folders are open (they stay open until the folders below them are gone).
constexpr std::size_t kSharedFolders = 8 * kRemovers;
constexpr std::size_t kUpperFolders = 24;
// A remover holds three descriptors at most: the folder it empties, the one it enters or
// backs up to, and a listing. Opening an upper folder takes two beside those held.
constexpr std::size_t kPerRemover = 3;
// Left to the rest of the process (a desktop program's threads keep working meanwhile).
constexpr std::size_t kSpareDescriptors = 2;

// How many more descriptors this process may open, as far as it can tell; plenty when it
// can't.
std::size_t free_descriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    DIR* open_ones = ::opendir("/proc/self/fd");
    if (open_ones == nullptr) return SIZE_MAX;
    std::size_t open = 0;
    while (const dirent* entry = ::readdir(open_ones)) {
        if (entry->d_name[0] != '.') ++open;
    }
    ::closedir(open_ones);
    // The listing's own descriptor was counted and is closed again.
    if (open > 0) --open;
    return limit.rlim_cur > open ? static_cast<std::size_t>(limit.rlim_cur) - open : 0;
}

// How a deletion shares out the descriptors it may use: as many removers as fit beside the
// upper folders, down to one, and as many upper folders as are left, down to the top.
struct Shares {
    std::size_t removers;
    std::size_t uppers;
};

Shares share_descriptors(std::size_t free) {
    const std::size_t budget = free > kSpareDescriptors ? free - kSpareDescriptors : 0;
    if (budget >= kUpperFolders + kRemovers * kPerRemover) return {kRemovers, kUpperFolders};
    const std::size_t removers = std::clamp<std::size_t>(budget / (2 * kPerRemover), 1, kRemovers);
    const std::size_t left = budget > removers * kPerRemover ? budget - removers * kPerRemover : 0;
    return {removers, std::clamp<std::size_t>(left, 1, kUpperFolders)};
}

// A folder to be deleted whole, in the upper folder `above`.
struct SharedFolder {
    std::size_t above;
    std::string name;
};

// One of the tree's upper folders: its other entries went as it was opened, and each of
// its folders is shared out or opened as an upper folder too.
struct UpperFolder {
    std::size_t above;  // the folder it lies in; the top lies in none
    std::string name;
    Fd fd;
};

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace

Status remove_tree(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Status{} : errno_error();
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_error();
        return {};
    }
    Fd top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.valid()) return errno_error();
    const MountSight mounts(top.get(), st.st_dev);
    TreeRemover remover(mounts);
    const Shares shares = share_descriptors(free_descriptors());

    std::vector<UpperFolder> uppers;
    std::deque<SharedFolder> shared;
    const auto open_upper = [&](std::size_t above, std::string name, Fd fd) {
        for (auto& folder : remover.sweep(fd.get())) shared.push_back({uppers.size(), std::move(folder)});
        uppers.push_back({above, std::move(name), std::move(fd)});
    };
    open_upper(0, {}, std::move(top));
    while (!shared.empty() && shared.size() < kSharedFolders && uppers.size() < shares.uppers) {
        SharedFolder next = std::move(shared.front());
        shared.pop_front();
        auto entered = remover.try_enter(uppers[next.above].fd.get(), next.name);
        if (entered.fd) {
            open_upper(next.above, std::move(next.name), std::move(entered.fd->fd));
        } else if (out_of_descriptors(entered.error)) {
            // The folder is still to be deleted: a remover, which needs fewer, takes it.
            shared.push_front(std::move(next));
            break;
        } else if (entered.error != 0) {
            remover.note(entered.error);
        }
    }

    const std::vector<SharedFolder> work(std::make_move_iterator(shared.begin()),
                                         std::make_move_iterator(shared.end()));
    std::atomic<std::size_t> taken{0};
    std::vector<int> errors(shares.removers, 0);
    const auto remove_shared = [&](std::size_t index) {
        TreeRemover own(mounts);
        for (std::size_t i = taken++; i < work.size(); i = taken++) {
            const int above = uppers[work[i].above].fd.get();
            if (auto child = own.enter(above, work[i].name)) {
                own.clear(std::move(child->fd));
                if (::unlinkat(above, work[i].name.c_str(), AT_REMOVEDIR) != 0) own.note(errno);
            }
        }
        errors[index] = own.first_error();
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t index = 1; index < shares.removers && index < work.size(); ++index) {
            try {
                helpers.emplace_back(remove_shared, index);
            } catch (const std::system_error&) {
                // No thread to be had: the ones running, this one included, take the rest.
                break;
            }
        }
        remove_shared(0);
    }
    for (const int error : errors) {
        if (error != 0) remover.note(error);
    }

    // The upper folders, each after those opened below it.
    for (std::size_t i = uppers.size(); i-- > 1;) {
        if (::unlinkat(uppers[uppers[i].above].fd.get(), uppers[i].name.c_str(), AT_REMOVEDIR) != 0) {
            remover.note(errno);
        }
    }
    if (::rmdir(path.c_str()) != 0) remover.note(errno);
    if (remover.first_error() != 0) return fail(os_error_text(remover.first_error()));
    return {};
}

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

Status make_folder_in(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0777) == 0) return {};
    if (errno != EEXIST) return errno_error();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return errno_error();
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
    return {};
}

Fd create_new(const fs::path& file, mode_t mode) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Fd();
    return Fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

Status write_atomic(const fs::path& target, std::string_view bytes, WriteOptions options) {
    const fs::path temp = options.temp_name.empty() ? temp_path_for(target) : target.parent_path() / options.temp_name;
    const FolderLock saving(target.parent_path());
    const Fd fd = create_new(temp, options.mode);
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
    saving.sync();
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
    Fd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return errno_error();
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return errno_error();
    }
    return FileLock(std::move(fd));
}

bool FileLock::still_at(const fs::path& lock_file) const {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd_.get(), &held) == 0 && ::stat(lock_file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace corvane::fsutil
