// Installing the parts: each download is checked against its SHA-256 before anything is
// written, unpacked beside the live part and swapped in whole, and the engine and viewer
// packages are installed with the downloaded runtime's own npm.
#include "parts.hpp"

#include "bytes.hpp"
#include "fsutil.hpp"
#include "http_client.hpp"
#include "parts_files.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "removal_mark.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

namespace corvane::parts {
namespace {

using bytes::Fd;
using files::make_folder;
using files::remove_folder;
using files::unpack_errno;
using files::unpack_failure;

std::unexpected<Error> engine_failure(std::string_view detail) { return fail(engine_failed(detail)); }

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
    return bytes::to_hex(std::span<const unsigned char>(digest, length));
}

// Puts a freshly unpacked folder in place of the live one in one step, so that a program
// started at any moment finds either the old part or the new one, whole.
Result<void> swap_in(const fs::path& staged, const fs::path& live) {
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
    TRY(remove_folder(aside));
    if (::rename(live.c_str(), aside.c_str()) != 0) return unpack_errno();
    if (::rename(staged.c_str(), live.c_str()) != 0) {
        const int error = errno;
        (void)::rename(aside.c_str(), live.c_str());
        return unpack_failure(os_error_text(error));
    }
    // The new part is live: an old one that stays is deleted by the next exchange.
    (void)remove_folder(aside);
    return {};
}

fs::path staging_folder(const fs::path& live) {
    return live.parent_path() / ("." + live.filename().string() + ".staging");
}

// Downloads, verifies and unpacks one part into a staging folder beside `live`, then swaps
// it in; on any failure the live folder stays as it was.
Result<void> install_folder_part(std::string_view label, const Download& part, const fs::path& download_file,
                                 const fs::path& live, const fs::path& target_in_stage, bool drop_first) {
    TRY(download(label, part, download_file));
    const fs::path staged = staging_folder(live);
    // Whatever stays of an earlier staging would become part of the new part.
    TRY(remove_folder(staged));
    auto unpacked = unpack(part, download_file, staged, staged / target_in_stage, drop_first);
    (void)::unlink(download_file.c_str());
    if (unpacked) unpacked = swap_in(staged, live);
    // What is left: a failed unpack, or the previous part. Either way the outcome is told by
    // the unpack and the swap: what can't be deleted now is deleted by the next
    // installation before it unpacks anything.
    (void)remove_folder(staged);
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

Result<void> install_packages(const fs::path& data_dir, const Parts& parts, const std::function<bool()>& stop) {
    const fs::path engine_dir = data_dir / "engine";
    // The data folder is there while the installation holds its lock.
    if (auto made = fsutil::make_folder_in(engine_dir); !made) return engine_failure(made.error().text());

    const std::string node_folder = process::lossy_utf8(node_binary(data_dir).parent_path().native());
    if (node_folder.find(':') != std::string::npos) return engine_failure("path segment contains separator `:`");
    process::Options options;
    options.set_env["PATH"] = node_folder + ":/usr/bin:/bin";
    // npm takes minutes: a removal that begins meanwhile ends it rather than wait.
    options.stop = stop;
    auto ran =
        process::run({node_binary(data_dir).string(), npm_cli(data_dir).string(), "install", "--prefix",
                      engine_dir.string(), "--omit=dev", "--no-audit", "--no-fund", "--loglevel=error",
                      parts.engine.name + "@" + parts.engine.version, parts.viewer.name + "@" + parts.viewer.version},
                     options);
    if (!ran) return engine_failure(ran.error().text());
    if (ran->stopped) return fail(std::string(removal_mark::kStopped));
    if (!ran->success()) return engine_failure(last_lines(ran->err, 3));
    return {};
}

}  // namespace

Error damaged(std::string_view label) {
    return Error("The " + std::string(label) + " download was damaged or changed. Try again.");
}

Error download_failed(std::string_view label) {
    return Error("Couldn't download " + std::string(label) + ". Check your internet connection and try again.");
}

Error unpack_failed(std::string_view detail) {
    return Error("Couldn't unpack " + std::string(detail) + ".", ErrorKind::failed, std::string(detail));
}

Error engine_failed(std::string_view detail) {
    return Error("Couldn't install the engine: " + std::string(detail), ErrorKind::failed, std::string(detail));
}

bool digest_matches(std::string_view actual, std::string_view expected) noexcept {
    return ascii::iequals(actual, expected);
}

bool is_placeholder_digest(std::string_view digest) noexcept {
    return !digest.empty() && digest.find_first_not_of('0') == std::string_view::npos;
}

Error unpinned(std::string_view label) {
    return Error("Corvane can't check the " + std::string(label) +
                 " download: this build has no pinned download digests; run scripts/pin-part-digests.sh in "
                 "Corvane's source folder (it needs the internet), then build Corvane again.");
}

Result<void> download(std::string_view label, const Download& part, const fs::path& file) {
    // Nothing fetched could pass the check: the person learns what helps without a wait.
    if (is_placeholder_digest(part.sha256)) return fail(unpinned(label));
    const auto failed = [&](Error (*why)(std::string_view), std::string detail = {}) {
        (void)::unlink(file.c_str());
        const Error error = why(label);
        return fail(Error(error.text(), error.kind(), std::move(detail)));
    };
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    http::Request request;
    request.url = part.url;
    request.timeout = std::chrono::seconds(600);
    auto answer = http::download(request, file, {}, kMaxDownloadBytes);
    // More than any pinned file weighs is not the pinned file, whatever else it is.
    if (!answer && answer.error().kind() == ErrorKind::too_large) return failed(damaged);
    // What kept the file away (a certificate that can't be trusted, no route) stays with
    // the sentence, for the log.
    if (!answer) return failed(download_failed, answer.error().text());
    if (answer->status < 200 || answer->status > 299) return failed(download_failed);
    auto digest = sha256_of_file(file);
    if (!digest) return failed(download_failed);
    if (!digest_matches(*digest, part.sha256)) return failed(damaged);
    return {};
}

Result<Versions> install(const fs::path& data_dir, const Parts& parts, const Progress& progress) {
    const auto report = [&](const char* part, const char* message) {
        if (progress) progress(InstallProgress{part, message});
    };
    // The parts go into a data folder that setup made: an installation never makes it,
    // so that none brings back a folder that a removal deleted.
    if (!paths::folder_id(data_dir)) return fail(paths::no_data_dir(data_dir));
    // One installation at a time: the lock is an open file description of its own, so a
    // second installation waits for it in this process as in any other. A removal takes it
    // too before it deletes the folder, and raises its mark first, which an installation
    // looks at before each step and while npm runs.
    const fs::path lock_file = data_dir / "parts.lock";
    auto lock = fsutil::FileLock::acquire(lock_file);
    if (!lock) return unpack_failure("the parts: " + lock.error().text());
    const auto removing = [&data_dir] { return removal_mark::under_way(data_dir); };
    // Granted once a removal let go of it: the folder it locked is gone.
    if (!lock->still_at(lock_file)) return fail(paths::no_data_dir(data_dir));
    if (removing()) return fail(std::string(removal_mark::kStopped));

    // What an installation that was killed left behind. What can't be deleted fails only
    // a part that would be unpacked into it, when that part is installed.
    const fs::path downloads = data_dir / ".downloads";
    for (const fs::path& left :
         {downloads, staging_folder(data_dir / "runtime" / "node"), staging_folder(data_dir / "git")}) {
        (void)remove_folder(left);
    }
    const Versions installed = installed_versions(data_dir);
    const auto current = [&](const char* name, const std::string& version) {
        const auto found = installed.find(name);
        return found != installed.end() && found->second == version;
    };
    // The failure told is the one that ended the installation; the next one deletes what
    // this one left.
    const auto finish = [&](const Error& error) {
        (void)remove_folder(downloads);
        return fail(error);
    };

    // A part that must be fetched against a placeholder digest fails before its step is
    // announced: nothing is downloaded for it.
    const auto pinned = [](std::string_view label, const Download& part) -> Result<void> {
        if (is_placeholder_digest(part.sha256)) return fail(unpinned(label));
        return {};
    };
    const auto stopped = [&] { return finish(Error(std::string(removal_mark::kStopped))); };

    if (!current("node", parts.node.version)) {
        if (auto checked = pinned("Node", parts.node); !checked) return finish(checked.error());
        report("node", "Downloading Node");
        if (auto made = make_folder(data_dir / "runtime"); !made) return finish(made.error());
        auto step = install_folder_part("Node", parts.node, downloads / "node", data_dir / "runtime" / "node",
                                        fs::path("bin") / "node", true);
        if (!step) return finish(step.error());
    }
    report("node", "Node ready");

    if (removing()) return stopped();
    if (!current("connector", parts.connector.version)) {
        if (auto checked = pinned("connector", parts.connector); !checked) return finish(checked.error());
        report("connector", "Downloading the connector");
        const fs::path file = downloads / "connector";
        if (auto fetched = download("connector", parts.connector, file); !fetched) return finish(fetched.error());
        auto unpacked = unpack(parts.connector, file, data_dir / "connector", connector_binary(data_dir), false);
        (void)::unlink(file.c_str());
        if (!unpacked) return finish(unpacked.error());
        if (::chmod(connector_binary(data_dir).c_str(), 0755) != 0) return finish(unpack_errno().error());
    }
    report("connector", "Connector ready");

    if (removing()) return stopped();
    if (parts.git && !current("git", parts.git->version)) {
        if (auto checked = pinned("Git for Windows", *parts.git); !checked) return finish(checked.error());
        report("git", "Downloading Git for Windows");
        const fs::path live = data_dir / "git";
        auto step = install_folder_part("Git for Windows", *parts.git, downloads / "git", live, fs::path(), false);
        if (!step) return finish(step.error());
        report("git", "Git for Windows ready");
    }
    (void)remove_folder(downloads);

    if (removing()) return stopped();
    if (!current("engine", parts.engine.version) || !current("viewer", parts.viewer.version)) {
        report("engine", "Installing the engine");
        TRY(install_packages(data_dir, parts, removing));
    }
    report("engine", "Engine ready");
    return installed_versions(data_dir);
}

}  // namespace corvane::parts
