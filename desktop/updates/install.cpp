/*
 * Finds which AppImage file may be replaced, downloads an offered update beside it and replaces it
 * only after the signature, the signed version and the ELF header all check out, then can
 * re-execute the new file with this process's arguments and environment. install sets the order: a
 * private temporary in the target's folder, download_and_check on it, mode and fsync, an atomic
 * rename, then an fsync of the folder. Any failed step unlinks the temporary and leaves the target
 * untouched.
 */
#include "updates/install.hpp"

#include "bytes.hpp"
#include "config.hpp"
#include "fsutil.hpp"
#include "http_client.hpp"
#include "process.hpp"
#include "updates/semver.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace corvane::desktop::updates {
namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Compares path elements from the front, so "/tmp/.mount_a/usr/bin/app" lies under "/tmp/.mount_a"
// but "/tmp/.mount_ab/app" does not; the folder is not under itself, since at least one element of
// the file must remain.
bool lies_under(const fs::path& file, const fs::path& folder) {
    auto inner = file.begin();
    for (const auto& part : folder) {
        if (part.empty()) continue;  // a trailing separator
        if (inner == file.end() || *inner != part) return false;
        ++inner;
    }
    return inner != file.end();
}

// For "/opt/App.AppImage" this is ".App.AppImage.update-", which both names new temporaries and
// finds the ones left behind.
std::string temporary_prefix(const fs::path& target) { return "." + target.filename().string() + ".update-"; }

// What an update that was killed half way left beside the program.
void remove_stale_temporaries(const fs::path& target) {
    const std::string prefix = temporary_prefix(target);
    std::error_code error;
    // Errors end the scan quietly: a leftover that can't be listed or removed does not stop the
    // update.
    for (fs::directory_iterator it(target.parent_path(), error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with(prefix)) fs::remove(it->path(), error);
    }
}

// A file in the target's own folder, so the final rename never crosses file systems.
// Created private: nobody can run or swap it before it is checked.
Result<fs::path> temporary_beside(const fs::path& target) {
    remove_stale_temporaries(target);
    std::string pattern = (target.parent_path() / (temporary_prefix(target) + "XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return fail("the update can't be saved beside the program: " + os_error_text(errno));
    ::close(fd);
    return fs::path(pattern);
}

Status sync_file(const fs::path& file, mode_t mode) {
    const bytes::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // The mode is set and the data flushed before the rename, so the file that appears under the
    // target's name is already executable and on disk.
    if (!fd.valid() || ::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
        return fail("the update can't be saved: " + os_error_text(errno));
    }
    return {};
}

void sync_folder(const fs::path& folder) {
    const bytes::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Makes the rename itself durable; a failure here is ignored because the new file is already
    // in place.
    if (fd.valid()) (void)::fsync(fd.get());
}

// The start of a program's file, as much of it as says what the program runs on.
Result<std::string> program_header(const fs::path& file) {
    const bytes::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    std::string header(kProgramHeaderBytes, '\0');
    const ssize_t n = fd.valid() ? ::pread(fd.get(), header.data(), header.size(), 0) : -1;
    if (n < 0) return fail("the program " + file.string() + " can't be read: " + os_error_text(errno));
    // A file shorter than kProgramHeaderBytes gives a shorter header, which check_program then
    // rejects.
    header.resize(static_cast<std::size_t>(n));
    return header;
}

Status download_and_check(const Offer& offer, const PublicKey& key, const fs::path& file,
                          std::string_view running_version, std::uint64_t max_bytes) {
    const auto signature = TRY(parse_signature(offer.signature));
    // What the download claims to be is settled before a byte of it is fetched.
    TRY(verify_trusted_comment(key, signature));
    if (auto version = check_signed_version(signature.trusted_comment, offer.version, running_version); !version) {
        return version;
    }
    http::Request request;
    request.url = offer.url;
    // A whole program over a slow line: far more than a feed request needs.
    request.timeout = std::chrono::minutes(30);
    auto answer = http::download(request, file, {}, max_bytes);
    if (!answer) return fail("the download failed (" + answer.error().text() + ")");
    if (answer->status < 200 || answer->status > 299) {
        return fail("the download failed with status " + std::to_string(answer->status));
    }
    // Only the fully downloaded file is checked, against the same signature whose trusted comment
    // passed above; the ELF comparison runs last, against this process's own executable.
    TRY(verify(key, file, signature));
    return check_program(TRY(program_header(file)), TRY(program_header("/proc/self/exe")));
}

std::vector<std::string> own_arguments() {
    std::vector<std::string> arguments;
    // cmdline holds the arguments, each ended by a NUL: "app\0--hidden\0" gives "app" and
    // "--hidden", and the final NUL ends the loop without an empty entry; an unreadable file gives
    // no arguments.
    const std::string text = fsutil::read_file("/proc/self/cmdline").value_or(std::string());
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t end = text.find('\0', from);
        arguments.push_back(text.substr(from, end - from));
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return arguments;
}

}  // namespace

Result<fs::path> appimage_target(const std::optional<std::string>& appimage, const std::optional<std::string>& appdir,
                                 const fs::path& own_program) {
    const auto foreign = fail("this program doesn't run from the AppImage that APPIMAGE names");
    // Any missing or empty variable, or any check below that fails, gives the same answer:
    // APPIMAGE is not this program's file.
    if (!appimage || appimage->empty() || !appdir || appdir->empty()) return foreign;
    std::error_code error;
    const fs::path mount = fs::canonical(*appdir, error);
    if (error) return foreign;
    const fs::path own = fs::weakly_canonical(own_program, error);
    if (error || !lies_under(own, mount)) return foreign;
    // Replace the file itself, not a link that leads to it.
    const fs::path file = fs::canonical(*appimage, error);
    struct stat info {};
    if (error || ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return foreign;
    // The folder must be writable and searchable too, since the rename replaces an entry in it.
    if (::access(file.c_str(), W_OK) != 0 || ::access(file.parent_path().c_str(), W_OK | X_OK) != 0) {
        return fail("the program's file can't be replaced: " + os_error_text(errno));
    }
    return file;
}

Result<fs::path> appimage_target() {
    std::error_code error;
    const fs::path own = fs::read_symlink("/proc/self/exe", error);
    if (error) return fail("this program's own file can't be found");
    return appimage_target(variable("APPIMAGE"), variable("APPDIR"), own);
}

Status check_signed_version(std::string_view trusted_comment, std::string_view offered_version,
                            std::string_view running_version) {
    const std::string prefix = std::string(config::kProgramName) + " ";
    if (!trusted_comment.starts_with(prefix)) {
        return fail("the update's signature doesn't say which version of " + std::string(config::kProgramName) +
                    " it is");
    }
    const std::string_view signed_version = trusted_comment.substr(prefix.size());
    if (signed_version != offered_version) {
        return fail("the update is signed as version " + std::string(signed_version) + ", not the " +
                    std::string(offered_version) + " offered");
    }
    const auto signed_parsed = parse_version(signed_version);
    const auto running = parse_version(running_version);
    // Unparsable versions also end here. With 1.2.0 running, a comment signed for 1.2.0 or 1.1.0
    // fails, and one for 1.3.0 goes on to the pre-release test.
    if (!signed_parsed || !running || compare(*signed_parsed, *running) <= 0) {
        return fail("the update is signed as version " + std::string(signed_version) + ", which isn't newer than " +
                    std::string(running_version));
    }
    if (!is_update(*signed_parsed, *running)) {
        return fail("the update is signed as version " + std::string(signed_version) + ", a pre-release, and " +
                    std::string(running_version) + " isn't one");
    }
    return {};
}

Status check_program(std::string_view download_header, std::string_view own_header) {
    const auto runnable = [](std::string_view header) {
        // Needs the first 20 bytes and the ELF magic; bytes 16 and 17 hold the file type, read in
        // the byte order named at EI_DATA, and only executables and shared objects count.
        if (header.size() < kProgramHeaderBytes || !header.starts_with(std::string_view(ELFMAG, SELFMAG))) {
            return false;
        }
        const auto byte = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(header[at])); };
        const bool little = byte(EI_DATA) == ELFDATA2LSB;
        if (!little && byte(EI_DATA) != ELFDATA2MSB) return false;
        const unsigned type = little ? byte(16) | byte(17) << 8 : byte(16) << 8 | byte(17);
        return type == ET_EXEC || type == ET_DYN;
    };
    // The own file is checked first, so a broken own header is not blamed on the download.
    if (!runnable(own_header)) return fail("this program's own file can't be read as a program");
    if (!runnable(download_header)) return fail("the update isn't a program this computer can run");
    // The class and the byte order sit in the identification, the machine right after the
    // type: both files read the same there exactly when they run on the same processor.
    const auto what_it_runs_on = [](std::string_view header) {
        return std::pair(header.substr(EI_CLASS, 2), header.substr(18, 2));
    };
    if (what_it_runs_on(download_header) != what_it_runs_on(own_header)) {
        return fail("the update is built for another kind of processor");
    }
    return {};
}

Status install(const Offer& offer, const PublicKey& key, const fs::path& target, std::string_view running_version,
               std::uint64_t max_bytes) {
    auto file = TRY(temporary_beside(target));
    Status done = download_and_check(offer, key, file, running_version, max_bytes);
    if (done) done = sync_file(file, 0755);
    // Both paths share one folder, so rename replaces the target in one step: a running program or
    // a crash sees either the old file or the new one.
    if (done && ::rename(file.c_str(), target.c_str()) != 0) {
        done = fail("the update can't be put in place: " + os_error_text(errno));
    }
    if (!done) {
        (void)::unlink(file.c_str());
        return done;
    }
    sync_folder(target.parent_path());
    return {};
}

Error restart(const fs::path& program) {
    std::vector<std::string> arguments = own_arguments();
    if (arguments.empty()) arguments.push_back(program.string());
    // The first argument becomes the new file's path, so the new version starts from the file that
    // was just put in place.
    arguments.front() = program.string();
    std::vector<std::string> environment;
    // The environment is passed on as it stands, APPIMAGE and APPDIR included.
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    Error failed = process::exec(program, arguments, environment);
    return Error("the new version can't be started: " + failed.text());
}

}  // namespace corvane::desktop::updates
