#include "diagnostics/archive.hpp"

#include "bytes.hpp"
#include "diagnostics/mask.hpp"
#include "json_util.hpp"
#include "parts.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "setup_record.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>

namespace corvane::desktop::diagnostics {
namespace {

std::unexpected<Error> system_error(int errnum) {
    return fail(os_error_text(errnum) + " (os error " + std::to_string(errnum) + ")");
}

Status read_exactly(int fd, char* into, std::size_t size, off_t at) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, into, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error(errno);
        if (n == 0) break;  // the file shrank while being read: what was there stays zero
        into += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
    return {};
}

// The first line that begins at or after `floor`: a line cut there is left out whole, so
// that a key cut in two never reaches the archive as a tail too short to be recognised.
// The end of the file when no line begins there.
Result<off_t> first_whole_line(int fd, off_t floor, off_t size, std::string& buffer) {
    if (floor == 0) return floor;
    for (off_t begin = floor - 1; begin < size;) {
        const auto length = static_cast<std::size_t>(std::min<off_t>(size - begin, static_cast<off_t>(buffer.size())));
        TRY(read_exactly(fd, buffer.data(), length, begin));
        const auto feed = std::string_view(buffer.data(), length).find('\n');
        if (feed != std::string_view::npos) return begin + static_cast<off_t>(feed) + 1;
        begin += static_cast<off_t>(length);
    }
    return size;
}

// Where the kept lines begin: just after the line feed that ends the line before them.
// `lines_wanted` line feeds are looked for backwards; stops at the byte limit.
Result<off_t> tail_start(int fd, off_t size) {
    constexpr std::size_t kChunk = 64u << 10;
    const off_t floor = size > static_cast<off_t>(kTailByteLimit) ? size - static_cast<off_t>(kTailByteLimit) : 0;
    std::string buffer(kChunk, '\0');
    // A final line feed ends the last line, so it does not count as a boundary.
    std::size_t boundaries = kTailLines;
    bool last_byte = true;
    for (off_t end = size; end > floor;) {
        const off_t begin = std::max(floor, end - static_cast<off_t>(kChunk));
        const auto length = static_cast<std::size_t>(end - begin);
        TRY(read_exactly(fd, buffer.data(), length, begin));
        for (std::size_t i = length; i-- > 0;) {
            if (buffer[i] != '\n') {
                last_byte = false;
                continue;
            }
            if (last_byte) {
                last_byte = false;
                continue;
            }
            if (--boundaries == 0) return begin + static_cast<off_t>(i) + 1;
        }
        end = begin;
    }
    return first_whole_line(fd, floor, size, buffer);
}

struct ZipCloser {
    void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};

// One archive being written. Entry texts are kept until the end, where the writer reads
// them; a failure leaves the entries before it to be written as a complete archive.
class Archive {
public:
    static Result<Archive> open(const fs::path& path) {
        int error = 0;
        zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (archive == nullptr) {
            zip_error_t described;
            zip_error_init_with_code(&described, error);
            std::string text = zip_error_strerror(&described);
            zip_error_fini(&described);
            return fail(text);
        }
        return Archive(archive);
    }

    Status add_entry(std::string_view name, std::string_view text, const std::vector<std::string>& hidden) {
        bodies_.push_back(mask(text, hidden));
        const std::string& body = bodies_.back();
        zip_source_t* source = zip_source_buffer(archive_.get(), body.data(), body.size(), 0);
        if (source == nullptr) return writer_error();
        const std::string entry = process::lossy_utf8(name);
        // Libzip sets the UTF-8 flag only for a name that is not plain ASCII.
        const zip_int64_t index = zip_file_add(archive_.get(), entry.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            return writer_error();
        }
        const auto at = static_cast<zip_uint64_t>(index);
        constexpr zip_uint16_t kDosDate1980 = 33;  // 1980-01-01; time 00:00:00 is 0
        constexpr zip_uint32_t kRegularRwRR = 0100644u << 16;
        if (zip_set_file_compression(archive_.get(), at, ZIP_CM_DEFLATE, 6) != 0 ||
            zip_file_set_dostime(archive_.get(), at, 0, kDosDate1980, 0) != 0 ||
            zip_file_set_external_attributes(archive_.get(), at, 0, ZIP_OPSYS_UNIX, kRegularRwRR) != 0) {
            return writer_error();
        }
        return {};
    }

    Status close() {
        if (zip_close(archive_.get()) != 0) return writer_error();
        archive_.release();
        return {};
    }

private:
    explicit Archive(zip_t* archive) : archive_(archive) {}

    std::unexpected<Error> writer_error() { return fail(zip_strerror(archive_.get())); }

    std::unique_ptr<zip_t, ZipCloser> archive_;
    std::deque<std::string> bodies_;
};

std::string versions_text(const fs::path& data) {
    nlohmann::ordered_json versions = nlohmann::ordered_json::object();
    for (const auto& [part, version] : parts::installed_versions(data)) versions[part] = version;
    return json_util::dump_indented(versions);
}

std::string state_text(const fs::path& data) {
    // Read afresh: the archive shows what is on disk, not what this program holds.
    auto text = State::serialize(State::load(data / paths::kStateFile));
    return text ? *text : *State::serialize(State{});
}

Status add_entries(Archive& archive, const fs::path& data, const StatusObject& status,
                   const std::vector<std::string>& hidden) {
    TRY(archive.add_entry("versions.json", versions_text(data), hidden));
    TRY(archive.add_entry(paths::kStateFile, state_text(data), hidden));
    TRY(archive.add_entry("status.json", json_util::dump_indented(status), hidden));
    for (const fs::path& log : log_files(data / "logs")) {
        auto text = TRY(read_tail(log));
        TRY(archive.add_entry("logs/" + log.filename().string(), text, hidden));
    }
    return {};
}

}  // namespace

std::vector<fs::path> log_files(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return found;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::string name = it->path().filename().string();
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "log") != 0) continue;
        found.push_back(it->path());
    }
    std::ranges::sort(found, [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return found;
}

std::string tail(std::string_view text) {
    const std::vector<std::string_view> lines = text::lines(text);
    const std::size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        out += lines[i];
        out += '\n';
    }
    return out;
}

Result<std::string> read_tail(const fs::path& file) {
    // Not blocking: a pipe named like a log must not hold the save up forever.
    bytes::Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return system_error(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return system_error(errno);
    if (S_ISDIR(info.st_mode)) return system_error(EISDIR);
    if (!S_ISREG(info.st_mode)) return system_error(EINVAL);
    const off_t size = info.st_size;
    auto start = TRY(tail_start(fd.get(), size));
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    TRY(read_exactly(fd.get(), bytes.data(), bytes.size(), start));
    return tail(process::lossy_utf8(bytes));
}

Result<fs::path> write_archive(const fs::path& path, const fs::path& data, const StatusObject& status,
                               const std::vector<std::string>& hidden) {
    // Created here first, so that a missing or read-only folder is told in the system's
    // own words; the writer then replaces the file whole when it closes.
    {
        bytes::Fd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (created.get() < 0) return system_error(errno);
    }
    auto archive = TRY(Archive::open(path));
    const Status filled = add_entries(archive, data, status, hidden);
    const Status closed = archive.close();
    TRY(filled);
    TRY(closed);
    return path;
}

}  // namespace corvane::desktop::diagnostics
