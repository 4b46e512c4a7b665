// Unpacking a downloaded part: the program file itself, a self-extracting archive that is
// run, or a tar or zip archive read entry by entry. Archives come from the internet, so
// every entry is guarded: no name may leave the folder, no link may point out of it, no
// link is followed while writing, set-id bits and write access for others never come
// along, and what the archive writes is counted against the part's limits.
#include "parts.hpp"

#include "bytes.hpp"
#include "parts_files.hpp"
#include "process.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace corvane::parts {
namespace {

using bytes::Fd;
using files::make_folder;
using files::unpack_errno;
using files::unpack_failure;

constexpr std::string_view kUnsafePath = "an archive with an unsafe path";
constexpr std::string_view kUnsafeLink = "an archive with an unsafe link";
// Longer than the system takes in one call: such a place could be written one folder at a
// time, but no path could name it afterwards.
constexpr std::string_view kLongPath = "an archive with a path longer than this system allows";
constexpr std::string_view kLongName = "an archive with a name longer than this system allows";
// A sparse entry is refused rather than written with holes: no real part has one, and
// its few header bytes stand for as many zeros as it likes.
constexpr std::string_view kSparseFile = "an archive with a sparse file";

// The permission bits an entry keeps: the owner's, and read and execute for the others.
// Set-id and sticky bits, and the others' write access, never come from an archive.
constexpr mode_t kKeptModeBits = 0755;

std::unexpected<Error> too_large(const UnpackLimits& limits) {
    return unpack_failure("an archive that holds more than " + bytes::size_text(limits.bytes));
}

// The name each file is written under before it is renamed into place.
constexpr const char* kTempName = ".corvane-unpacking";

struct EntryPath {
    std::vector<std::string> parts;  // empty: nothing left to write
};

// Splits an entry name into its components ("." and empty ones dropped) and drops the first
// one when asked. Refuses names that are absolute or climb with "..", and places whose full
// path (the destination's own is `base` bytes long), or one of whose names, is longer than
// the system takes.
Result<EntryPath> entry_path(std::string_view name, bool drop_first, std::size_t base) {
    if (name.starts_with('/')) return unpack_failure(std::string(kUnsafePath));
    EntryPath path;
    bool to_drop = drop_first;
    std::size_t length = base;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (std::exchange(to_drop, false)) continue;
        if (part.size() > NAME_MAX) return unpack_failure(std::string(kLongName));
        length += 1 + part.size();
        if (length >= PATH_MAX) return unpack_failure(std::string(kLongPath));
        path.parts.emplace_back(part);
    }
    for (const auto& part : path.parts) {
        if (part == "..") return unpack_failure(std::string(kUnsafePath));
    }
    return path;
}

// Whether a symbolic link placed at `parts` (its last component the link itself) with this
// target text stays inside the folder being unpacked. The target may climb with ".." only
// before it names anything: a name may itself be a link of the archive, and a ".." after
// it climbs from wherever that link leads, which reading the text cannot tell ("s/../.."
// leaves the folder when "s" leads up a level). Climbing first stays within real folders,
// whose depth is known, and every link on the way obeys the same rule.
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target) {
    if (target.empty() || target.starts_with('/')) return false;
    long depth = static_cast<long>(parts.size()) - 1;
    bool named = false;
    std::size_t start = 0;
    while (start <= target.size()) {
        const std::size_t end = std::min(target.find('/', start), target.size());
        const std::string_view part = target.substr(start, end - start);
        if (part == "..") {
            if (named || --depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            named = true;
        }
        start = end + 1;
    }
    return true;
}

class Extractor {
public:
    Extractor(Fd root, const UnpackLimits& limits) : root_(std::move(root)), limits_(limits) {}

    // Counts one more entry of the archive, whatever becomes of it, or one more folder made
    // on an entry's way.
    Result<void> count_entry() {
        if (++entries_ > limits_.entries) {
            return unpack_failure("an archive that holds more than " + std::to_string(limits_.entries) + " entries");
        }
        return {};
    }

    // Opens the folder made of the first `count` components, creating what is missing and
    // never following a link: a link in the way refuses the entry. Every folder made counts
    // as an entry, but for the entry's own (`own`), which its header counted already.
    Result<Fd> open_folder(const std::vector<std::string>& parts, std::size_t count, bool own = false) {
        Fd current(::dup(root_.get()));
        if (!current.valid()) return unpack_errno();
        for (std::size_t i = 0; i < count; ++i) {
            const char* name = parts[i].c_str();
            int fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(current.get(), name, 0755) == 0) {
                    if (!own || i + 1 < count) TRY(count_entry());
                } else if (errno != EEXIST) {
                    return unpack_errno();
                }
                fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) {
                const int error = errno;
                struct stat st {};
                if (::fstatat(current.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    return unpack_failure(std::string(kUnsafeLink));
                }
                return unpack_failure(os_error_text(error));
            }
            current = Fd(fd);
        }
        return current;
    }

    Result<void> folder(const std::vector<std::string>& parts, mode_t mode) {
        auto opened = TRY(open_folder(parts, parts.size(), true));
        // The owner keeps full access, or the entries inside could not be written.
        if (::fchmod(opened.get(), (mode & kKeptModeBits) | 0700) != 0) return unpack_errno();
        return {};
    }

    // Streams the entry's data into a temporary file beside its place, then renames it over.
    // Its bytes count against the part's limit as they are written: a declared size may lie.
    Result<void> file(const std::vector<std::string>& parts, mode_t mode, std::optional<std::uint64_t> declared,
                      archive* reader) {
        if (declared && *declared > limits_.bytes - written_) return too_large(limits_);
        auto parent = TRY(open_folder(parts, parts.size() - 1));
        (void)::unlinkat(parent.get(), kTempName, 0);
        const Fd out(::openat(parent.get(), kTempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid()) return unpack_errno();
        std::array<char, 1 << 16> buffer;
        for (;;) {
            const la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
            if (n < 0) {
                (void)::unlinkat(parent.get(), kTempName, 0);
                return unpack_failure(archive_error_string(reader) ? archive_error_string(reader)
                                                                   : "a damaged archive");
            }
            if (n == 0) break;
            if (static_cast<std::uint64_t>(n) > limits_.bytes - written_) {
                (void)::unlinkat(parent.get(), kTempName, 0);
                return too_large(limits_);
            }
            written_ += static_cast<std::uint64_t>(n);
            if (auto written =
                    bytes::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
                !written) {
                (void)::unlinkat(parent.get(), kTempName, 0);
                return unpack_failure(written.error().text());
            }
        }
        if (::fchmod(out.get(), mode & kKeptModeBits) != 0) return unpack_errno();
        return place(parent, parts.back());
    }

    Result<void> symlink(const std::vector<std::string>& parts, const char* target) {
        if (target == nullptr || !link_stays_inside(parts, target)) return unpack_failure(std::string(kUnsafeLink));
        auto parent = TRY(open_folder(parts, parts.size() - 1));
        (void)::unlinkat(parent.get(), kTempName, 0);
        if (::symlinkat(target, parent.get(), kTempName) != 0) return unpack_errno();
        return place(parent, parts.back());
    }

    Result<void> hardlink(const std::vector<std::string>& parts, const std::vector<std::string>& target) {
        if (target.empty()) return unpack_failure(std::string(kUnsafeLink));
        auto target_parent = TRY(open_folder(target, target.size() - 1));
        if (!stays_inside_from(parts, target_parent, target.back())) return unpack_failure(std::string(kUnsafeLink));
        auto parent = TRY(open_folder(parts, parts.size() - 1));
        (void)::unlinkat(parent.get(), kTempName, 0);
        // Without AT_SYMLINK_FOLLOW a link to a symbolic link links the link itself.
        if (::linkat(target_parent.get(), target.back().c_str(), parent.get(), kTempName, 0) != 0)
            return unpack_errno();
        return place(parent, parts.back());
    }

private:
    // A hard link to a symbolic link is that link again at another place, where the same
    // target text may lead elsewhere: it has to stay inside from `parts` too.
    static bool stays_inside_from(const std::vector<std::string>& parts, const Fd& folder, const std::string& name) {
        struct stat st {};
        if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return true;
        std::array<char, PATH_MAX> text;
        const ssize_t n = ::readlinkat(folder.get(), name.c_str(), text.data(), text.size());
        if (n < 0 || static_cast<std::size_t>(n) >= text.size()) return false;
        return link_stays_inside(parts, std::string_view(text.data(), static_cast<std::size_t>(n)));
    }

    // Renaming replaces whatever stood there (a file, a link) without writing through it,
    // and works where writing over a running program fails with "Text file busy".
    Result<void> place(const Fd& parent, const std::string& name) {
        if (::renameat(parent.get(), kTempName, parent.get(), name.c_str()) != 0) {
            const int error = errno;
            (void)::unlinkat(parent.get(), kTempName, 0);
            return unpack_failure(os_error_text(error));
        }
        // Renaming one name of a file onto another of its names does nothing, so a hard link
        // to the same file again (or to itself) leaves the temporary name behind.
        if (name != kTempName) (void)::unlinkat(parent.get(), kTempName, 0);
        return {};
    }

    Fd root_;
    UnpackLimits limits_;
    std::uint64_t entries_ = 0;
    std::uint64_t written_ = 0;  // file bytes, all entries together
};

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::unexpected<Error> reader_error(archive* reader) {
    const char* text = archive_error_string(reader);
    return unpack_failure(text ? text : "a damaged archive");
}

// A reader of a zip archive, or of a tar archive (gzip-compressed or not).
Result<Reader> open_reader(const fs::path& archive_file, bool zip) {
    Reader reader(archive_read_new(), &archive_read_free);
    if (!reader) return unpack_failure("out of memory");
    if (zip) {
        archive_read_support_format_zip(reader.get());
    } else {
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_format_tar(reader.get());
        archive_read_support_format_gnutar(reader.get());
    }
    if (archive_read_open_filename(reader.get(), archive_file.c_str(), 1 << 16) != ARCHIVE_OK) {
        return reader_error(reader.get());
    }
    return reader;
}

// Writes the entry the reader stands at in its place, as its header says.
Result<void> write_entry(Extractor& extractor, archive* reader, archive_entry* entry, bool drop_first, bool zip,
                         std::size_t base) {
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) return unpack_failure(std::string(kUnsafePath));
    std::string_view name(raw_name);
    bool is_folder = archive_entry_filetype(entry) == AE_IFDIR;
    if (zip && (name.ends_with('/') || name.ends_with('\\'))) {
        is_folder = true;
        if (name.ends_with('\\')) name.remove_suffix(1);
    }
    auto path = TRY(entry_path(name, drop_first, base));
    if (path.parts.empty()) return {};  // the top folder itself
    if (archive_entry_sparse_count(entry) > 0) return unpack_failure(std::string(kSparseFile));
    const mode_t mode = archive_entry_perm(entry);

    if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
        auto target = TRY(entry_path(link, drop_first, base));
        return extractor.hardlink(path.parts, target.parts);
    }
    if (is_folder) return extractor.folder(path.parts, mode);
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG: {
            std::optional<std::uint64_t> declared;
            if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) >= 0) {
                declared = static_cast<std::uint64_t>(archive_entry_size(entry));
            }
            return extractor.file(path.parts, mode, declared, reader);
        }
        case AE_IFLNK: return extractor.symlink(path.parts, archive_entry_symlink(entry));
        default: return {};  // devices, pipes and sockets have no place in a part
    }
}

Result<void> unpack_archive(const fs::path& archive_file, const fs::path& folder, bool drop_first, bool zip,
                            const UnpackLimits& limits) {
    TRY(make_folder(folder));
    std::error_code ec;
    std::string absolute = fs::absolute(folder, ec).lexically_normal().native();
    if (ec) return unpack_failure(os_error_text(ec.value()));
    if (absolute.size() > 1 && absolute.ends_with('/')) absolute.pop_back();
    const std::size_t base = absolute.size();
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return unpack_errno();
    Extractor extractor(std::move(root), limits);
    auto reader = TRY(open_reader(archive_file, zip));
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) return {};
        if (status < ARCHIVE_WARN) return reader_error(reader.get());
        TRY(extractor.count_entry());
        TRY(write_entry(extractor, reader.get(), entry, drop_first, zip, base));
    }
}

// The file becomes the program: written beside it and renamed over it, executable from
// its first moment.
Result<void> unpack_program(const fs::path& file, const fs::path& folder, const fs::path& target) {
    TRY(make_folder(folder));
    TRY(make_folder(target.parent_path()));
    const Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return unpack_errno();
    fs::path temp = target;
    temp.replace_filename("." + target.filename().string() + ".new");
    (void)::unlink(temp.c_str());
    const Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out.valid()) return unpack_errno();
    std::array<char, 1 << 16> buffer;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            (void)::unlink(temp.c_str());
            return unpack_failure(os_error_text(error));
        }
        if (n == 0) break;
        if (auto written = bytes::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            !written) {
            (void)::unlink(temp.c_str());
            return unpack_failure(written.error().text());
        }
    }
    if (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        (void)::unlink(temp.c_str());
        return unpack_failure(os_error_text(error));
    }
    return {};
}

Result<void> unpack_self_extracting(const fs::path& file, const fs::path& folder) {
    TRY(make_folder(folder));
    const fs::path program = folder / "download.exe";
    std::error_code ec;
    fs::copy_file(file, program, fs::copy_options::overwrite_existing, ec);
    if (ec) return unpack_failure(os_error_text(ec.value()));
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::add, ec);
    auto ran = process::run({program.string(), "-o" + folder.string(), "-y"});
    (void)::unlink(program.c_str());
    if (!ran) return unpack_failure(ran.error().text());
    if (!ran->success()) {
        const std::string how = ran->signal != 0 ? "signal " + std::to_string(ran->signal)
                                                 : "exit status " + std::to_string(ran->exit_code);
        return unpack_failure("the installer stopped (" + how + ")");
    }
    return {};
}
}  // namespace

Result<void> unpack(const Download& part, const fs::path& archive, const fs::path& folder, const fs::path& target,
                    bool drop_first_component, const UnpackLimits& limits) {
    const std::string_view kind = part.kind ? std::string_view(*part.kind) : std::string_view();
    if (kind == "exe") return unpack_program(archive, folder, target);
    if (kind == "sfx") return unpack_self_extracting(archive, folder);
    return unpack_archive(archive, folder, drop_first_component, kind == "zip", limits);
}

}  // namespace corvane::parts
