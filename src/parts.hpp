// The parts that Corvane fetches itself (the Node.js runtime, the connector, the engine and
// the screen viewer): the manifest compiled into the programs, what is installed in the data
// folder, and the installation that brings it to the pinned versions.
#pragma once

#include "error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::parts {

namespace fs = std::filesystem;

// A file fetched over HTTPS.
struct Download {
    std::string version;  // what the installed program reports
    std::string url;
    std::string sha256;   // of the whole file, 64 hexadecimal digits
    // "zip", "exe" (the file is the program), "sfx" (a self-extracting archive that is run);
    // anything else, or none, is a gzip-compressed tar archive.
    std::optional<std::string> kind;
};

// An npm package at an exact version.
struct Package {
    std::string name;
    std::string version;
};

// One platform's entry of the manifest.
struct Parts {
    Download node;
    Download connector;
    std::optional<Download> git;  // Windows only
    Package engine;
    Package viewer;
};

// The platform key this program was built for.
std::string_view platform_key() noexcept;

// The manifest's text as compiled in.
std::string_view manifest_document() noexcept;

// Reads a whole manifest document and picks one key's entry. The error is the complete
// text the program stops with ("parts.json is valid: ..." or "parts.json has no <key>").
Result<Parts> parse_manifest(std::string_view document, std::string_view key);

// Names a manifest document (same layout, read whole) that replaces the compiled-in one,
// so that tests and maintainers can point the parts at other versions and servers.
inline constexpr std::string_view kManifestVariable = "CORVANE_PARTS_MANIFEST";

// This build's entry of the manifest, parsed anew on every call: the compiled-in one, or
// the replacement that CORVANE_PARTS_MANIFEST names. A compiled-in manifest that does not
// read is a broken build, and a replacement that cannot be read is a mistake of whoever set
// it: either way the program stops with the reason.
Parts manifest();

// Part name -> installed version, ordered by name. A part whose version cannot be read has
// no entry.
using Versions = std::map<std::string, std::string>;

fs::path node_binary(const fs::path& data_dir);
fs::path connector_binary(const fs::path& data_dir);
fs::path npm_cli(const fs::path& data_dir);

// The program's trimmed answer to "--version", or nothing when it cannot be started or
// exits with a status other than 0.
std::optional<std::string> version_output(const fs::path& program);

// Asks the installed programs and packages themselves. Blocking; never fails.
Versions installed_versions(const fs::path& data_dir);

// The parts to install again, in the order node, connector, git (only when the entry has
// it), engine, viewer.
std::vector<std::string> outdated(const Versions& installed, const Parts& parts);

// One step of an installation: the part ("node", "connector", "git" or "engine") and its
// text; a text that ends in "ready" means the part is done.
struct InstallProgress {
    std::string part;
    std::string message;
};

using Progress = std::function<void(const InstallProgress&)>;

// The installation's failures: a download that doesn't match its digest, or that failed
// (both name the part by its label); an archive that couldn't be unpacked, and an engine
// that couldn't be installed (both with what went wrong, kept as the detail too).
Error damaged(std::string_view label);
Error download_failed(std::string_view label);
Error unpack_failed(std::string_view detail);
Error engine_failed(std::string_view detail);

// Whether a computed digest (lowercase hexadecimal) matches the expected one, letter case
// aside.
bool digest_matches(std::string_view actual, std::string_view expected) noexcept;

// Whether a manifest's digest is one of the placeholders the source tree carries until
// scripts/pin-part-digests.sh records the real ones: nothing but zeros, which no download
// hashes to. (cmake/PartDigests.cmake warns of them at build time by the same rule.)
bool is_placeholder_digest(std::string_view digest) noexcept;

// The failure of a part whose digest is a placeholder: no download can pass its check, so
// trying again can't help; the sentence says what makes the build able to install it.
Error unpinned(std::string_view label);

// What one part may weigh, a few times the largest real one so that a new release still
// fits, and far below what fills a disk. The largest download is Git for Windows' archive
// (some 60 MB; the runtime's is about 50 MB, the connector about 40 MB); the largest part
// unpacked is the runtime: about 200 MB in some 6,000 files, folders and links.
inline constexpr std::uint64_t kMaxDownloadBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxUnpackedBytes = 768ull << 20;
inline constexpr std::uint64_t kMaxUnpackedEntries = 30000;

// Downloads the file into `file` and checks it against its SHA-256; a file that does not
// match is deleted, and a placeholder digest is refused before anything is fetched.
// Failures carry `label` ("Node", "connector", "Git for Windows"). A body
// of more than kMaxDownloadBytes cannot be the pinned file: it is damaged, and refused
// before a byte past the cap is written.
Result<void> download(std::string_view label, const Download& part, const fs::path& file);

// The most an archive may write into its folder: file bytes, and entries of any kind, each
// folder made on an entry's way counted as one more.
struct UnpackLimits {
    std::uint64_t bytes = kMaxUnpackedBytes;
    std::uint64_t entries = kMaxUnpackedEntries;
};

// Unpacks the downloaded `archive` into `folder` as its kind says ("exe": the file becomes
// `target`). Entry names that are absolute or climb out with "..", places whose full path or
// one of whose names is longer than the system takes, links that point out of the folder,
// sparse files and archives beyond `limits` are refused; set-user-id, set-group-id and
// sticky bits and write access for group and others are dropped; no link is followed while
// writing. Every file is written under a temporary name and renamed into place.
Result<void> unpack(const Download& part, const fs::path& archive, const fs::path& folder, const fs::path& target,
                    bool drop_first_component, const UnpackLimits& limits = {});

// Brings the parts in the data folder to the entry's versions, reporting each step, and
// answers the installed versions read again at the end. Blocking. One installation at a
// time per data folder (across processes too); a failed or interrupted installation leaves
// the parts that were installed before it working.
Result<Versions> install(const fs::path& data_dir, const Parts& parts, const Progress& progress);

}  // namespace corvane::parts
