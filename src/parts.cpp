#include "parts.hpp"

#include "text.hpp"

#include "fsutil.hpp"
#include "http_client.hpp"
#include "json_util.hpp"
#include "process.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace corvane::embedded {
std::string_view parts_json() noexcept;
}

namespace corvane::parts {
namespace {

using json = json_util::ordered_json;

// ---- The manifest -------------------------------------------------------------------

Result<std::string> string_member(const json& record, const char* name, const std::string& where) {
    const auto found = record.find(name);
    if (found == record.end()) return fail(where + ": missing member \"" + name + "\"");
    if (!found->is_string()) return fail(where + ": \"" + name + "\" is not a string");
    return found->get<std::string>();
}

Result<std::optional<std::string>> optional_string_member(const json& record, const char* name, const std::string& where) {
    const auto found = record.find(name);
    if (found == record.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return fail(where + ": \"" + name + "\" is not a string");
    return std::optional(found->get<std::string>());
}

Result<Download> read_download(const json& record, const std::string& where) {
    if (!record.is_object()) return fail(where + " is not an object");
    Download out;
    auto version = string_member(record, "version", where);
    if (!version) return std::unexpected(version.error());
    auto url = string_member(record, "url", where);
    if (!url) return std::unexpected(url.error());
    auto sha256 = string_member(record, "sha256", where);
    if (!sha256) return std::unexpected(sha256.error());
    auto kind = optional_string_member(record, "kind", where);
    if (!kind) return std::unexpected(kind.error());
    return Download{std::move(*version), std::move(*url), std::move(*sha256), std::move(*kind)};
}

Result<Package> read_package(const json& record, const std::string& where) {
    if (!record.is_object()) return fail(where + " is not an object");
    auto name = string_member(record, "name", where);
    if (!name) return std::unexpected(name.error());
    auto version = string_member(record, "version", where);
    if (!version) return std::unexpected(version.error());
    return Package{std::move(*name), std::move(*version)};
}

Result<Parts> read_parts(const json& record, const std::string& key) {
    if (!record.is_object()) return fail(key + " is not an object");
    const auto member = [&](const char* name) -> Result<const json*> {
        const auto found = record.find(name);
        if (found == record.end()) return fail(key + ": missing member \"" + name + "\"");
        return &*found;
    };
    Parts parts;
    for (const auto& [name, slot] : {std::pair{"node", &parts.node}, std::pair{"connector", &parts.connector}}) {
        auto value = member(name);
        if (!value) return std::unexpected(value.error());
        auto download = read_download(**value, key + "." + name);
        if (!download) return std::unexpected(download.error());
        *slot = std::move(*download);
    }
    if (const auto git = record.find("git"); git != record.end() && !git->is_null()) {
        auto download = read_download(*git, key + ".git");
        if (!download) return std::unexpected(download.error());
        parts.git = std::move(*download);
    }
    for (const auto& [name, slot] : {std::pair{"engine", &parts.engine}, std::pair{"viewer", &parts.viewer}}) {
        auto value = member(name);
        if (!value) return std::unexpected(value.error());
        auto package = read_package(**value, key + "." + name);
        if (!package) return std::unexpected(package.error());
        *slot = std::move(*package);
    }
    return parts;
}

// ---- Small helpers ------------------------------------------------------------------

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

std::unexpected<InstallError> unpack_failed(std::string detail) {
    return std::unexpected(InstallError{InstallError::Kind::UnpackFailed, std::move(detail)});
}

std::unexpected<InstallError> unpack_errno() { return unpack_failed(os_error_text(errno)); }

std::unexpected<InstallError> engine_failed(std::string detail) {
    return std::unexpected(InstallError{InstallError::Kind::EngineFailed, std::move(detail)});
}

constexpr std::string_view kUnsafePath = "an archive with an unsafe path";
constexpr std::string_view kUnsafeLink = "an archive with an unsafe link";

Status write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

Result<std::string> sha256_of_file(const fs::path& file) {
    const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(os_error_text(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is unavailable");
    std::array<char, 1 << 16> buffer;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return fail("SHA-256 is unavailable");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0xf];
    }
    return text;
}

// Splits on runs of Unicode white space, as the connector's "--version" answer is read.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        const text::Decoded d = text::decode(text, i);
        const std::string_view piece = text.substr(i, d.length);
        i += d.length;
        if (d.valid && text::is_white_space(d.code_point)) {
            if (!current.empty()) out.push_back(std::exchange(current, {}));
        } else {
            current += piece;
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

std::optional<std::string> third_word(const std::optional<std::string>& answer) {
    if (!answer) return std::nullopt;
    auto list = words(*answer);
    if (list.size() < 3) return std::nullopt;
    return list[2];
}

std::optional<std::string> package_version(const fs::path& package_json) {
    auto text = fsutil::read_file(package_json);
    if (!text) return std::nullopt;
    auto value = json_util::parse(*text);
    if (!value || !value->is_object()) return std::nullopt;
    const auto version = value->find("version");
    if (version == value->end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
}

// ---- Unpacking ----------------------------------------------------------------------

// The name each file is written under before it is renamed into place.
constexpr const char* kTempName = ".corvane-unpacking";

struct EntryPath {
    std::vector<std::string> parts;  // empty: nothing left to write
};

// Splits an entry name into its components ("." and empty ones dropped), drops the first
// one when asked, and refuses names that are absolute or climb with "..".
InstallResult<EntryPath> entry_path(std::string_view name, bool drop_first) {
    if (name.starts_with('/')) return unpack_failed(std::string(kUnsafePath));
    EntryPath path;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") path.parts.emplace_back(part);
        start = end + 1;
    }
    if (drop_first && !path.parts.empty()) path.parts.erase(path.parts.begin());
    for (const auto& part : path.parts) {
        if (part == "..") return unpack_failed(std::string(kUnsafePath));
    }
    return path;
}

// Whether a symbolic link placed at `parts` (its last component the link itself) with this
// target text stays inside the folder being unpacked.
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target) {
    if (target.empty() || target.starts_with('/')) return false;
    long depth = static_cast<long>(parts.size()) - 1;
    std::size_t start = 0;
    while (start <= target.size()) {
        const std::size_t end = std::min(target.find('/', start), target.size());
        const std::string_view part = target.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

class Extractor {
public:
    explicit Extractor(Fd root) : root_(std::move(root)) {}

    // Opens the folder made of the first `count` components, creating what is missing and
    // never following a link: a link in the way refuses the entry.
    InstallResult<Fd> open_folder(const std::vector<std::string>& parts, std::size_t count) {
        Fd current(::dup(root_.get()));
        if (!current.valid()) return unpack_errno();
        for (std::size_t i = 0; i < count; ++i) {
            const char* name = parts[i].c_str();
            int fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) return unpack_errno();
                fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) {
                const int error = errno;
                struct stat st {};
                if (::fstatat(current.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    return unpack_failed(std::string(kUnsafeLink));
                }
                return unpack_failed(os_error_text(error));
            }
            current = Fd(fd);
        }
        return current;
    }

    InstallResult<void> folder(const std::vector<std::string>& parts, mode_t mode) {
        auto opened = open_folder(parts, parts.size());
        if (!opened) return std::unexpected(opened.error());
        // The owner keeps full access, or the entries inside could not be written.
        if (::fchmod(opened->get(), (mode & 0777) | 0700) != 0) return unpack_errno();
        return {};
    }

    // Streams the entry's data into a temporary file beside its place, then renames it over.
    InstallResult<void> file(const std::vector<std::string>& parts, mode_t mode, archive* reader) {
        auto parent = open_folder(parts, parts.size() - 1);
        if (!parent) return std::unexpected(parent.error());
        (void)::unlinkat(parent->get(), kTempName, 0);
        const Fd out(::openat(parent->get(), kTempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid()) return unpack_errno();
        std::array<char, 1 << 16> buffer;
        for (;;) {
            const la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
            if (n < 0) {
                (void)::unlinkat(parent->get(), kTempName, 0);
                return unpack_failed(archive_error_string(reader) ? archive_error_string(reader) : "a damaged archive");
            }
            if (n == 0) break;
            if (auto written = write_all(out.get(), buffer.data(), static_cast<std::size_t>(n)); !written) {
                (void)::unlinkat(parent->get(), kTempName, 0);
                return unpack_failed(written.error().message);
            }
        }
        // Set-user-id, set-group-id and sticky bits never come along.
        if (::fchmod(out.get(), mode & 0777) != 0) return unpack_errno();
        return place(*parent, parts.back());
    }

    InstallResult<void> symlink(const std::vector<std::string>& parts, const char* target) {
        if (target == nullptr || !link_stays_inside(parts, target)) return unpack_failed(std::string(kUnsafeLink));
        auto parent = open_folder(parts, parts.size() - 1);
        if (!parent) return std::unexpected(parent.error());
        (void)::unlinkat(parent->get(), kTempName, 0);
        if (::symlinkat(target, parent->get(), kTempName) != 0) return unpack_errno();
        return place(*parent, parts.back());
    }

    InstallResult<void> hardlink(const std::vector<std::string>& parts, const std::vector<std::string>& target) {
        if (target.empty()) return unpack_failed(std::string(kUnsafeLink));
        auto target_parent = open_folder(target, target.size() - 1);
        if (!target_parent) return std::unexpected(target_parent.error());
        auto parent = open_folder(parts, parts.size() - 1);
        if (!parent) return std::unexpected(parent.error());
        (void)::unlinkat(parent->get(), kTempName, 0);
        // Without AT_SYMLINK_FOLLOW a link to a symbolic link links the link itself.
        if (::linkat(target_parent->get(), target.back().c_str(), parent->get(), kTempName, 0) != 0) return unpack_errno();
        return place(*parent, parts.back());
    }

private:
    // Renaming replaces whatever stood there (a file, a link) without writing through it,
    // and works where writing over a running program fails with "Text file busy".
    InstallResult<void> place(const Fd& parent, const std::string& name) {
        if (::renameat(parent.get(), kTempName, parent.get(), name.c_str()) != 0) {
            const int error = errno;
            (void)::unlinkat(parent.get(), kTempName, 0);
            return unpack_failed(os_error_text(error));
        }
        return {};
    }

    Fd root_;
};

InstallResult<void> make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return unpack_failed(os_error_text(ec.value()));
    return {};
}

InstallResult<void> unpack_archive(const fs::path& archive_file, const fs::path& folder, bool drop_first, bool zip) {
    if (auto made = make_folder(folder); !made) return made;
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return unpack_errno();
    Extractor extractor(std::move(root));

    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
    if (!reader) return unpack_failed("out of memory");
    if (zip) {
        archive_read_support_format_zip(reader.get());
    } else {
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_format_tar(reader.get());
        archive_read_support_format_gnutar(reader.get());
    }
    const auto reader_error = [&] {
        const char* text = archive_error_string(reader.get());
        return unpack_failed(text ? text : "a damaged archive");
    };
    if (archive_read_open_filename(reader.get(), archive_file.c_str(), 1 << 16) != ARCHIVE_OK) return reader_error();

    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return reader_error();

        const char* raw_name = archive_entry_pathname(entry);
        if (raw_name == nullptr) return unpack_failed(std::string(kUnsafePath));
        std::string_view name(raw_name);
        bool is_folder = archive_entry_filetype(entry) == AE_IFDIR;
        if (zip && (name.ends_with('/') || name.ends_with('\\'))) {
            is_folder = true;
            if (name.ends_with('\\')) name.remove_suffix(1);
        }
        auto path = entry_path(name, drop_first);
        if (!path) return std::unexpected(path.error());
        if (path->parts.empty()) continue;  // the top folder itself
        const mode_t mode = archive_entry_perm(entry);

        InstallResult<void> written;
        if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
            auto target = entry_path(link, drop_first);
            if (!target) return std::unexpected(target.error());
            written = extractor.hardlink(path->parts, target->parts);
        } else if (is_folder) {
            written = extractor.folder(path->parts, mode);
        } else {
            switch (archive_entry_filetype(entry)) {
                case AE_IFREG: written = extractor.file(path->parts, mode, reader.get()); break;
                case AE_IFLNK: written = extractor.symlink(path->parts, archive_entry_symlink(entry)); break;
                default: break;  // devices, pipes and sockets have no place in a part
            }
        }
        if (!written) return written;
    }
    return {};
}

// The file becomes the program: written beside it and renamed over it, executable from
// its first moment.
InstallResult<void> unpack_program(const fs::path& file, const fs::path& folder, const fs::path& target) {
    if (auto made = make_folder(folder); !made) return made;
    if (auto made = make_folder(target.parent_path()); !made) return made;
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
            return unpack_failed(os_error_text(error));
        }
        if (n == 0) break;
        if (auto written = write_all(out.get(), buffer.data(), static_cast<std::size_t>(n)); !written) {
            (void)::unlink(temp.c_str());
            return unpack_failed(written.error().message);
        }
    }
    if (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        (void)::unlink(temp.c_str());
        return unpack_failed(os_error_text(error));
    }
    return {};
}

InstallResult<void> unpack_self_extracting(const fs::path& file, const fs::path& folder) {
    if (auto made = make_folder(folder); !made) return made;
    const fs::path program = folder / "download.exe";
    std::error_code ec;
    fs::copy_file(file, program, fs::copy_options::overwrite_existing, ec);
    if (ec) return unpack_failed(os_error_text(ec.value()));
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::add, ec);
    auto ran = process::run({program.string(), "-o" + folder.string(), "-y"});
    (void)::unlink(program.c_str());
    if (!ran) return unpack_failed(ran.error().message);
    if (!ran->success()) {
        const std::string how = ran->signal != 0 ? "signal " + std::to_string(ran->signal)
                                                 : "exit status " + std::to_string(ran->exit_code);
        return unpack_failed("the installer stopped (" + how + ")");
    }
    return {};
}

// ---- Installation -------------------------------------------------------------------

// Puts a freshly unpacked folder in place of the live one in one step, so that a program
// started at any moment finds either the old part or the new one, whole.
InstallResult<void> swap_in(const fs::path& staged, const fs::path& live) {
    {
        const Fd fd(::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.valid()) (void)::syncfs(fd.get());
    }
    struct stat st {};
    if (::lstat(live.c_str(), &st) != 0) {
        if (::rename(staged.c_str(), live.c_str()) != 0) return unpack_errno();
        return {};
    }
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return unpack_errno();
    // A file system without the exchange: two renames, the old part moved aside first.
    fs::path aside = live;
    aside += ".old";
    remove_quietly(aside);
    if (::rename(live.c_str(), aside.c_str()) != 0) return unpack_errno();
    if (::rename(staged.c_str(), live.c_str()) != 0) {
        const int error = errno;
        (void)::rename(aside.c_str(), live.c_str());
        return unpack_failed(os_error_text(error));
    }
    remove_quietly(aside);
    return {};
}

fs::path staging_folder(const fs::path& live) { return live.parent_path() / ("." + live.filename().string() + ".staging"); }

// Downloads, verifies and unpacks one part into a staging folder beside `live`, then swaps
// it in; on any failure the live folder stays as it was.
InstallResult<void> install_folder_part(std::string_view label, const Download& part, const fs::path& download_file,
                                        const fs::path& live, const fs::path& target_in_stage, bool drop_first) {
    if (auto fetched = download(label, part, download_file); !fetched) return fetched;
    const fs::path staged = staging_folder(live);
    remove_quietly(staged);
    auto unpacked = unpack(part, download_file, staged, staged / target_in_stage, drop_first);
    (void)::unlink(download_file.c_str());
    if (unpacked) unpacked = swap_in(staged, live);
    remove_quietly(staged);  // what is left: a failed unpack, or the previous part
    return unpacked;
}

std::string last_lines(std::string_view bytes, std::size_t count) {
    const std::string text = process::lossy_utf8(bytes);
    const std::vector<std::string_view> lines = text::lines(text);
    std::string out;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        if (!out.empty()) out += ' ';
        out += lines[i];
    }
    return out;
}

InstallResult<void> install_packages(const fs::path& data_dir, const Parts& parts) {
    const fs::path engine_dir = data_dir / "engine";
    std::error_code ec;
    fs::create_directories(engine_dir, ec);
    if (ec) return engine_failed(os_error_text(ec.value()));

    const std::string node_folder = process::lossy_utf8(node_binary(data_dir).parent_path().native());
    if (node_folder.find(':') != std::string::npos) return engine_failed("path segment contains separator `:`");
    process::Options options;
    options.set_env["PATH"] = node_folder + ":/usr/bin:/bin";
    auto ran = process::run({node_binary(data_dir).string(), npm_cli(data_dir).string(), "install", "--prefix",
                             engine_dir.string(), "--omit=dev", "--no-audit", "--no-fund", "--loglevel=error",
                             parts.engine.name + "@" + parts.engine.version,
                             parts.viewer.name + "@" + parts.viewer.version},
                            options);
    if (!ran) return engine_failed(ran.error().message);
    if (!ran->success()) return engine_failed(last_lines(ran->err, 3));
    return {};
}

}  // namespace

// ---- Public operations --------------------------------------------------------------

std::string_view platform_key() noexcept {
#if defined(__aarch64__)
    return "linux-arm64";
#else
    return "linux-x64";
#endif
}

std::string_view manifest_document() noexcept { return embedded::parts_json(); }

Result<Parts> parse_manifest(std::string_view document, std::string_view key) {
    const auto invalid = [](const std::string& detail) { return fail("parts.json is valid: " + detail); };
    try {
        [[maybe_unused]] const json syntax = json::parse(document);
    } catch (const json::exception& error) {
        return invalid(error.what());
    }
    const auto parsed = json_util::parse(document, json_util::Duplicates::reject);
    if (!parsed) return invalid("a member is repeated");
    if (!parsed->is_object()) return invalid("the document is not an object");
    // Every entry is read before one is picked: a fault anywhere is a fault of the build.
    std::optional<Parts> picked;
    for (const auto& [name, record] : parsed->items()) {
        auto parts = read_parts(record, name);
        if (!parts) return invalid(parts.error().message);
        if (name == key) picked = std::move(*parts);
    }
    if (!picked) return fail("parts.json has no " + std::string(key));
    return *picked;
}

Parts manifest() {
    const char* replacement = std::getenv(kManifestVariable.data());
    if (replacement == nullptr || *replacement == '\0') {
        auto parts = parse_manifest(manifest_document(), platform_key());
        if (!parts) {
            std::fprintf(stderr, "%s\n", parts.error().message.c_str());
            std::abort();
        }
        return std::move(*parts);
    }
    const auto stop = [&](const std::string& why) {
        std::fprintf(stderr, "%s (%s): %s\n", kManifestVariable.data(), replacement, why.c_str());
        std::exit(1);
    };
    const auto document = fsutil::read_file(replacement);
    if (!document) stop(document.error().text());
    auto parts = parse_manifest(*document, platform_key());
    if (!parts) stop(parts.error().text());
    return std::move(*parts);
}

fs::path node_binary(const fs::path& data_dir) { return data_dir / "runtime" / "node" / "bin" / "node"; }

fs::path connector_binary(const fs::path& data_dir) { return data_dir / "connector" / "cloudflared"; }

fs::path npm_cli(const fs::path& data_dir) {
    return data_dir / "runtime" / "node" / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";
}

std::optional<std::string> version_output(const fs::path& program) {
    process::Options options;
    options.capture_stderr = false;
    auto ran = process::run({program.string(), "--version"}, options);
    if (!ran || !ran->success()) return std::nullopt;
    return std::string(process::trim(process::lossy_utf8(ran->out)));
}

Versions installed_versions(const fs::path& data_dir) {
    Versions versions;
    // An empty answer is no version: the map never holds an empty value.
    if (auto node = version_output(node_binary(data_dir)); node && !node->empty()) versions["node"] = std::move(*node);
    if (auto connector = third_word(version_output(connector_binary(data_dir)))) {
        versions["connector"] = std::move(*connector);
    }
    if (auto git = third_word(version_output(data_dir / "git" / "cmd" / "git.exe"))) versions["git"] = std::move(*git);
    const fs::path modules = data_dir / "engine" / "node_modules";
    if (auto engine = package_version(modules / "@cloudcli-ai" / "cloudcli" / "package.json")) {
        versions["engine"] = std::move(*engine);
    }
    if (auto viewer = package_version(modules / "@novnc" / "novnc" / "package.json")) {
        versions["viewer"] = std::move(*viewer);
    }
    return versions;
}

std::vector<std::string> outdated(const Versions& installed, const Parts& parts) {
    std::vector<std::pair<std::string, const std::string*>> pinned{{"node", &parts.node.version},
                                                                   {"connector", &parts.connector.version}};
    if (parts.git) pinned.emplace_back("git", &parts.git->version);
    pinned.emplace_back("engine", &parts.engine.version);
    pinned.emplace_back("viewer", &parts.viewer.version);
    std::vector<std::string> out;
    for (const auto& [name, version] : pinned) {
        const auto found = installed.find(name);
        if (found == installed.end() || found->second != *version) out.push_back(name);
    }
    return out;
}

std::string install_error_text(const InstallError& error) {
    switch (error.kind) {
        case InstallError::Kind::Damaged: return "The " + error.detail + " download was damaged or changed. Try again.";
        case InstallError::Kind::DownloadFailed:
            return "Couldn't download " + error.detail + ". Check your internet connection and try again.";
        case InstallError::Kind::UnpackFailed: return "Couldn't unpack " + error.detail + ".";
        case InstallError::Kind::EngineFailed: return "Couldn't install the engine: " + error.detail;
    }
    return {};
}

bool digest_matches(std::string_view actual, std::string_view expected) noexcept {
    if (actual.size() != expected.size()) return false;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(actual[i]) != lower(expected[i])) return false;
    }
    return true;
}

InstallResult<void> download(std::string_view label, const Download& part, const fs::path& file) {
    const auto failed = [&](InstallError::Kind kind) {
        (void)::unlink(file.c_str());
        return std::unexpected(InstallError{kind, std::string(label)});
    };
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    http::Request request;
    request.url = part.url;
    request.timeout = std::chrono::seconds(600);
    auto answer = http::download(request, file);
    if (!answer || answer->status < 200 || answer->status > 299) return failed(InstallError::Kind::DownloadFailed);
    auto digest = sha256_of_file(file);
    if (!digest) return failed(InstallError::Kind::DownloadFailed);
    if (!digest_matches(*digest, part.sha256)) return failed(InstallError::Kind::Damaged);
    return {};
}

InstallResult<void> unpack(const Download& part, const fs::path& archive, const fs::path& folder,
                           const fs::path& target, bool drop_first_component) {
    const std::string_view kind = part.kind ? std::string_view(*part.kind) : std::string_view();
    if (kind == "exe") return unpack_program(archive, folder, target);
    if (kind == "sfx") return unpack_self_extracting(archive, folder);
    return unpack_archive(archive, folder, drop_first_component, kind == "zip");
}

InstallResult<Versions> install(const fs::path& data_dir, const Parts& parts, const Progress& progress) {
    const auto report = [&](const char* part, const char* message) {
        if (progress) progress(InstallProgress{part, message});
    };
    // One installation at a time: the lock is an open file description of its own, so a
    // second installation waits for it in this process as in any other.
    auto lock = fsutil::FileLock::acquire(data_dir / "parts.lock");
    if (!lock) return unpack_failed("the parts: " + lock.error().message);

    // What an installation that was killed left behind.
    const fs::path downloads = data_dir / ".downloads";
    remove_quietly(downloads);
    remove_quietly(staging_folder(data_dir / "runtime" / "node"));
    remove_quietly(staging_folder(data_dir / "git"));
    const Versions installed = installed_versions(data_dir);
    const auto current = [&](const char* name, const std::string& version) {
        const auto found = installed.find(name);
        return found != installed.end() && found->second == version;
    };
    const auto finish = [&](const InstallError& error) {
        remove_quietly(downloads);
        return std::unexpected(error);
    };

    if (!current("node", parts.node.version)) {
        report("node", "Downloading Node");
        if (auto made = make_folder(data_dir / "runtime"); !made) return finish(made.error());
        auto step = install_folder_part("Node", parts.node, downloads / "node", data_dir / "runtime" / "node",
                                        fs::path("bin") / "node", true);
        if (!step) return finish(step.error());
    }
    report("node", "Node ready");

    if (!current("connector", parts.connector.version)) {
        report("connector", "Downloading the connector");
        const fs::path file = downloads / "connector";
        if (auto fetched = download("connector", parts.connector, file); !fetched) return finish(fetched.error());
        auto unpacked = unpack(parts.connector, file, data_dir / "connector", connector_binary(data_dir), false);
        (void)::unlink(file.c_str());
        if (!unpacked) return finish(unpacked.error());
        if (::chmod(connector_binary(data_dir).c_str(), 0755) != 0) return finish(unpack_errno().error());
    }
    report("connector", "Connector ready");

    if (parts.git && !current("git", parts.git->version)) {
        report("git", "Downloading Git for Windows");
        const fs::path live = data_dir / "git";
        auto step = install_folder_part("Git for Windows", *parts.git, downloads / "git", live, fs::path(), false);
        if (!step) return finish(step.error());
        report("git", "Git for Windows ready");
    }
    remove_quietly(downloads);

    if (!current("engine", parts.engine.version) || !current("viewer", parts.viewer.version)) {
        report("engine", "Installing the engine");
        if (auto step = install_packages(data_dir, parts); !step) return std::unexpected(step.error());
    }
    report("engine", "Engine ready");
    return installed_versions(data_dir);
}

}  // namespace corvane::parts
